/*
 * Random ALU and jump programs from a seed, and a model of the instruction
 * set that runs them, shared by the board check (bpf_unsafe_check.c, the
 * interpreter against the JIT) and the host test
 * (tests/unit/kernel/bpf/alu_random_test.cpp, the interpreter against the
 * model).
 *
 * A program reads r0..r9 from its context (ten 64-bit words, so the
 * verifier knows none of them and keeps every branch), runs a body of
 * BPF_ALU_RANDOM_BODY instructions: 64- and 32-bit ALU operations of every
 * kind on registers and constants, shifts, division and modulo (by zero
 * too), byte swaps, conditional jumps of every kind, forward only. The
 * JIT's set divides 64-bit values by constant powers of two only; the
 * full set (the interpreter's) also divides them by registers and any
 * constant and has the v4 instructions: signed division, sign-extending
 * moves, the unconditional byte swap and sign-extending loads from the
 * stack. It returns a hash of all ten
 * registers. Seeds below 64 give programs of shifts by that amount only.
 */
#ifndef ORVEK_TESTS_BPF_ALU_RANDOM_H
#define ORVEK_TESTS_BPF_ALU_RANDOM_H

#include <stdint.h>
#include <string.h>

#include "orvek/bpf_abi.h"

#ifdef __cplusplus
using orvek::bpf_insn;
#else
typedef struct bpf_insn bpf_insn;
#endif

enum {
    BPF_ALU_RANDOM_BODY = 48,
    BPF_ALU_RANDOM_MAX = 11 + BPF_ALU_RANDOM_BODY + 40,
    BPF_ALU_RANDOM_CTX = 80,
};

struct bpf_alu_gen {
    uint64_t s;
    bpf_insn* out;
    unsigned n;
};

static inline uint64_t bpf_alu_rand(struct bpf_alu_gen* g)
{
    /* xorshift64* */
    g->s ^= g->s >> 12;
    g->s ^= g->s << 25;
    g->s ^= g->s >> 27;
    return g->s * 0x2545f4914f6cdd1dull;
}

static inline void bpf_alu_emit(struct bpf_alu_gen* g, unsigned code, unsigned dst, unsigned src, int off, int imm)
{
    bpf_insn in = {0};
    in.code = (unsigned char)code;
    in.dst_reg = dst & 0xf;
    in.src_reg = src & 0xf;
    in.off = (short)off;
    in.imm = imm;
    g->out[g->n++] = in;
}

/* A constant with interesting values often: 0, +-1, the edges of the
 * signed and unsigned ranges of each width. */
static inline int bpf_alu_imm(struct bpf_alu_gen* g)
{
    static const int edge[] = {0, 1, -1, 2, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0x7fffffff, (int)0x80000000};
    uint64_t r = bpf_alu_rand(g);
    if (r % 3 == 0)
        return edge[(r >> 8) % (sizeof edge / sizeof edge[0])];
    return (int)(uint32_t)(r >> 16);
}

/* The context's words for a seed. */
static inline void bpf_alu_random_ctx(uint64_t seed, uint64_t ctx[10])
{
    struct bpf_alu_gen g = {seed * 0x9e3779b97f4a7c15ull + 7, 0, 0};
    for (int i = 0; i < 10; i++) {
        uint64_t r = bpf_alu_rand(&g);
        switch (r % 5) {
        case 0:
            ctx[i] = r >> 60; /* small */
            break;
        case 1:
            ctx[i] = (uint64_t)(int64_t)(int32_t)(uint32_t)(r >> 8); /* a sign-extended word */
            break;
        case 2: ctx[i] = 0x8000000000000000ull >> (r >> 58); break;
        default: ctx[i] = bpf_alu_rand(&g);
        }
    }
}

/* The program for a seed into out (room for BPF_ALU_RANDOM_MAX); its
 * length. */
static inline unsigned bpf_alu_random_prog(uint64_t seed, int full, bpf_insn* out)
{
    int v4 = full;
    struct bpf_alu_gen g = {seed * 0xd1b54a32d192ed03ull + 1, out, 0};
    static const unsigned alu_ops[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
    static const unsigned jmp_ops[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xa0, 0xb0, 0xc0, 0xd0};
    /* r2..r9, r0, then r1 from the context in r1 */
    for (unsigned r = 2; r < 10; r++)
        bpf_alu_emit(&g, 0x79, r, 1, (int)r * 8, 0);
    bpf_alu_emit(&g, 0x79, 0, 1, 0, 0);
    bpf_alu_emit(&g, 0x79, 1, 1, 8, 0);
    bpf_alu_emit(&g, 0x7a, 10, 0, -8, 0);
    unsigned end = g.n + BPF_ALU_RANDOM_BODY;
    while (g.n < end) {
        uint64_t r = bpf_alu_rand(&g);
        unsigned dst = (unsigned)(r >> 4) % 10, src = (unsigned)(r >> 8) % 10;
        unsigned left = end - g.n;
        unsigned cls = (r >> 12) & 1 ? 0x07 : 0x04; /* ALU64 or ALU */
        unsigned width = cls == 0x07 ? 64 : 32;
        if (seed < 64) {
            /* shifts by the seed's amount, by constant and by register
             * (the register's bits above the width are masked off) */
            static const unsigned sh[] = {0x60, 0x70, 0xc0};
            unsigned op = sh[(r >> 16) % 3];
            unsigned amount = (unsigned)seed % width;
            if ((r >> 20) & 1 || left < 2) {
                bpf_alu_emit(&g, cls | op, dst, 0, 0, (int)amount);
            } else {
                if (src == dst)
                    src = (dst + 1) % 10;
                bpf_alu_emit(&g, 0xb7, src, 0, 0, (int)(seed | ((r >> 24) << 6)));
                bpf_alu_emit(&g, cls | op | 0x08, dst, src, 0, 0);
            }
            continue;
        }
        unsigned kind = (unsigned)(r >> 16) % 16;
        if (kind < 8) {
            unsigned op = alu_ops[(r >> 24) % 13];
            int x = (r >> 30) & 1;
            int off = 0, imm = 0;
            if (op == 0x80) { /* negation: constant form only */
                bpf_alu_emit(&g, cls | op, dst, 0, 0, 0);
                continue;
            }
            if (!full && width == 64 && (op == 0x30 || op == 0x90)) {
                /* a power of two or its negation */
                int k = (int)((r >> 40) % 31);
                bpf_alu_emit(&g, cls | op, dst, 0, 0, (r >> 46) & 1 ? -(1 << k) : 1 << k);
                continue;
            }
            if (v4 && (op == 0x30 || op == 0x90) && (r >> 31) & 1)
                off = 1; /* signed */
            if (v4 && op == 0xb0 && x && (r >> 32) % 3 == 0)
                off = width == 64 ? 8 << ((r >> 34) % 3) : 8 << ((r >> 34) % 2); /* sign-extending move */
            if (!x) {
                imm = bpf_alu_imm(&g);
                if (op == 0x60 || op == 0x70 || op == 0xc0)
                    imm = (int)((uint32_t)imm % width);
                if ((op == 0x30 || op == 0x90) && imm == 0)
                    imm = 3;
            } else if ((op == 0x30 || op == 0x90) && (r >> 36) % 3 == 0 && left >= 2 && src != dst) {
                /* a zero divisor, or one whose low word alone is zero */
                if ((r >> 38) & 1)
                    bpf_alu_emit(&g, 0xb4, src, 0, 0, 0);
                else
                    bpf_alu_emit(&g, 0x67, src, 0, 0, 32);
            }
            bpf_alu_emit(&g, cls | op | (x ? 0x08 : 0), dst, x ? src : 0, off, imm);
        } else if (kind < 9) {
            /* byte swap: to little or big endian, or unconditional (v4) */
            static const int sizes[] = {16, 32, 64};
            unsigned code = (r >> 24) & 1 ? 0xdc : 0xd4;
            if (v4 && (r >> 25) % 3 == 0)
                code = 0xd7;
            bpf_alu_emit(&g, code, dst, 0, 0, sizes[(r >> 28) % 3]);
        } else if (kind < 10 && v4 && left >= 2) {
            /* store a register, load a part of it sign-extended */
            static const unsigned sz[] = {0x08, 0x10, 0x00}; /* H, B, W */
            static const int bytes[] = {2, 1, 4};
            unsigned s = (unsigned)(r >> 24) % 3;
            int at = -8 + bytes[s] * (int)((r >> 28) % (unsigned)(8 / bytes[s]));
            bpf_alu_emit(&g, 0x7b, 10, src, -8, 0);
            bpf_alu_emit(&g, 0x81 | sz[s], dst, 10, at, 0);
        } else if (kind < 10) {
            bpf_alu_emit(&g, cls | 0xb0, dst, 0, 0, bpf_alu_imm(&g));
        } else {
            /* a conditional jump, forward, at most to the end of the body */
            unsigned jcls = (r >> 24) & 1 ? 0x05 : 0x06;
            unsigned op = jmp_ops[(r >> 25) % 11];
            int x = (r >> 30) & 1;
            int off = (int)((r >> 32) % (left < 5 ? left : 5));
            if ((r >> 40) % 11 == 0) {
                bpf_alu_emit(&g, 0x05, 0, 0, 0, 0); /* further would leave code unreachable */
                continue;
            }
            bpf_alu_emit(&g, jcls | op | (x ? 0x08 : 0), dst, x ? src : 0, off, x ? 0 : bpf_alu_imm(&g));
        }
    }
    /* r0 = the hash of r0..r9 */
    for (unsigned i = 1; i < 10; i++) {
        bpf_alu_emit(&g, 0x27, 0, 0, 0, 0x01000193);
        bpf_alu_emit(&g, 0xaf, 0, i, 0, 0);
    }
    bpf_alu_emit(&g, 0xbf, 1, 0, 0, 0);
    bpf_alu_emit(&g, 0x77, 1, 0, 0, 32);
    bpf_alu_emit(&g, 0xaf, 0, 1, 0, 0);
    bpf_alu_emit(&g, 0x95, 0, 0, 0, 0);
    return g.n;
}

static inline uint64_t bpf_alu_swap(uint64_t v, int bits)
{
    uint64_t r = 0;
    for (int i = 0; i < bits / 8; i++)
        r |= ((v >> (8 * i)) & 0xff) << (bits - 8 - 8 * i);
    return r;
}

static inline int bpf_alu_host_big_endian(void)
{
    const uint16_t one = 1;
    unsigned char b;
    memcpy(&b, &one, 1);
    return b == 0;
}

static inline int64_t bpf_alu_sext(uint64_t v, int bits)
{
    uint64_t m = 1ull << (bits - 1);
    v &= bits == 64 ? ~0ull : (1ull << bits) - 1;
    return (int64_t)((v ^ m) - m);
}

/* One ALU operation on the model's values; 64-bit when w64. */
static inline uint64_t bpf_alu_model_op(unsigned op, int w64, uint64_t d, uint64_t s, int off)
{
    if (!w64) {
        uint32_t a = (uint32_t)d, b = (uint32_t)s;
        int32_t sa = (int32_t)a, sb = (int32_t)b;
        switch (op) {
        case 0x00: return (uint32_t)(a + b);
        case 0x10: return (uint32_t)(a - b);
        case 0x20: return (uint32_t)(a * b);
        case 0x30:
            if (off)
                return b == 0 ? 0 : sb == -1 ? (uint32_t)(0u - a) : (uint32_t)(sa / sb);
            return b == 0 ? 0 : a / b;
        case 0x40: return a | b;
        case 0x50: return a & b;
        case 0x60: return (uint32_t)(a << (b & 31));
        case 0x70: return a >> (b & 31);
        case 0x80: return (uint32_t)(0u - a);
        case 0x90:
            if (off)
                return b == 0 ? a : sb == -1 ? 0 : (uint32_t)(sa % sb);
            return b == 0 ? a : a % b;
        case 0xa0: return a ^ b;
        case 0xb0: return off ? (uint32_t)(int32_t)bpf_alu_sext(b, off) : b;
        case 0xc0: return (uint32_t)(sa >> (b & 31));
        }
        return 0;
    }
    int64_t sd = (int64_t)d, ss = (int64_t)s;
    switch (op) {
    case 0x00: return d + s;
    case 0x10: return d - s;
    case 0x20: return d * s;
    case 0x30:
        if (off)
            return s == 0 ? 0 : ss == -1 ? 0 - d : (uint64_t)(sd / ss);
        return s == 0 ? 0 : d / s;
    case 0x40: return d | s;
    case 0x50: return d & s;
    case 0x60: return d << (s & 63);
    case 0x70: return d >> (s & 63);
    case 0x80: return 0 - d;
    case 0x90:
        if (off)
            return s == 0 ? d : ss == -1 ? 0 : (uint64_t)(sd % ss);
        return s == 0 ? d : d % s;
    case 0xa0: return d ^ s;
    case 0xb0: return off ? (uint64_t)bpf_alu_sext(s, off) : s;
    case 0xc0: return (uint64_t)(sd >> (s & 63));
    }
    return 0;
}

static inline int bpf_alu_model_jump(unsigned op, int w64, uint64_t d, uint64_t s)
{
    if (!w64) {
        d = (uint32_t)d;
        s = (uint32_t)s;
    }
    int64_t sd = w64 ? (int64_t)d : (int64_t)(int32_t)(uint32_t)d;
    int64_t ss = w64 ? (int64_t)s : (int64_t)(int32_t)(uint32_t)s;
    switch (op) {
    case 0x10: return d == s;
    case 0x20: return d > s;
    case 0x30: return d >= s;
    case 0x40: return (d & s) != 0;
    case 0x50: return d != s;
    case 0x60: return sd > ss;
    case 0x70: return sd >= ss;
    case 0xa0: return d < s;
    case 0xb0: return d <= s;
    case 0xc0: return sd < ss;
    case 0xd0: return sd <= ss;
    }
    return 0;
}

/* The model's run of a generated program on its context: r0, or -1ull
 * with *bad set for an instruction the model does not know. */
static inline uint64_t bpf_alu_model_run(const bpf_insn* p, unsigned n, const uint64_t ctx[10], int* bad)
{
    uint64_t r[11] = {0};
    unsigned char stack[8] = {0};
    *bad = 0;
    for (unsigned pc = 0; pc < n; pc++) {
        const bpf_insn* in = &p[pc];
        unsigned code = in->code, cls = code & 7, op = code & 0xf0;
        unsigned d = in->dst_reg, s = in->src_reg;
        uint64_t imm = (uint64_t)(int64_t)in->imm;
        if (code == 0x79 && s == 1) {
            r[d] = ctx[in->off / 8];
            /* r1 holds the context until its own word is read last */
            continue;
        }
        if (cls == 0x07 || cls == 0x04) {
            int w64 = cls == 0x07;
            if (op == 0xd0) {
                int bits = in->imm;
                uint64_t v = r[d];
                int swap = cls == 0x07 || (code & 0x08 ? !bpf_alu_host_big_endian() : bpf_alu_host_big_endian());
                v = swap ? bpf_alu_swap(v, bits) : v;
                r[d] = bits == 64 ? v : v & ((1ull << bits) - 1);
                continue;
            }
            uint64_t src = code & 0x08 ? r[s] : imm;
            r[d] = bpf_alu_model_op(op, w64, r[d], src, in->off);
            continue;
        }
        if (code == 0x05) {
            pc += in->off;
            continue;
        }
        if (cls == 0x05 || cls == 0x06) {
            if (op == 0x90) {
                break;
            }
            uint64_t src = code & 0x08 ? r[s] : imm;
            if (bpf_alu_model_jump(op, cls == 0x05, r[d], src))
                pc += in->off;
            continue;
        }
        if (code == 0x7a && d == 10) {
            memset(stack, 0, 8);
            continue;
        }
        if (code == 0x7b && d == 10) {
            memcpy(stack, &r[s], 8);
            continue;
        }
        if ((code & 0xe7) == 0x81 && s == 10) {
            unsigned size = (code & 0x18) == 0x08 ? 2 : (code & 0x18) == 0x10 ? 1 : 4;
            unsigned at = (unsigned)(in->off + 8);
            int64_t v;
            if (size == 1) {
                int8_t b;
                memcpy(&b, stack + at, 1);
                v = b;
            } else if (size == 2) {
                int16_t h;
                memcpy(&h, stack + at, 2);
                v = h;
            } else {
                int32_t w;
                memcpy(&w, stack + at, 4);
                v = w;
            }
            r[d] = (uint64_t)v;
            continue;
        }
        *bad = 1;
        return ~0ull;
    }
    return r[0];
}

#endif
