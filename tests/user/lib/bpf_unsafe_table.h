/*
 * Programs the verifier must refuse, as raw instructions, shared by the
 * board check (tests/user/bpf_unsafe_check.c) and the host test
 * (tests/unit/kernel/bpf/unsafe_test.cpp). Each row: the program type and
 * load flags, whether it is loaded by an unprivileged caller, the error
 * bpf() gives and a piece of the log line naming the fault. A 64-bit load
 * of a map (source 1) with the immediate BPF_UNSAFE_MAP is given the
 * descriptor of an array of one 8-byte value under a 4-byte key.
 */
#ifndef ORVEK_TESTS_BPF_UNSAFE_TABLE_H
#define ORVEK_TESTS_BPF_UNSAFE_TABLE_H

#include <string.h>

#include "orvek/bpf_abi.h"

#ifdef __cplusplus
using orvek::bpf_insn;
#else
typedef struct bpf_insn bpf_insn;
#endif

struct bpf_unsafe_insn {
    unsigned char code, regs; /* dst in the low nibble, src in the high one */
    short off;
    int imm;
};

enum {
    BPF_UNSAFE_MAP = -77,
    BPF_UNSAFE_MAX_INSNS = 20,
    BPF_UNSAFE_PROG_SOCKET = 1,
    BPF_UNSAFE_PROG_SCHED_CLS = 3,
    BPF_UNSAFE_PROG_XDP = 6,
};

struct bpf_unsafe_case {
    const char *name;
    unsigned type;
    unsigned flags;
    int unpriv;
    int err; /* positive errno */
    const char *log;
    unsigned cnt;
    struct bpf_unsafe_insn insns[BPF_UNSAFE_MAX_INSNS];
};

#define BU(c, d, s, o, k) {(unsigned char)(c), (unsigned char)((d) | ((s) << 4)), (short)(o), (int)(k)}
#define BU_EXIT BU(0x95, 0, 0, 0, 0)
#define BU_MOV(d, k) BU(0xb7, d, 0, 0, k)
#define BU_MOVR(d, s) BU(0xbf, d, s, 0, 0)
#define BU_MAP(d) BU(0x18, d, 1, 0, BPF_UNSAFE_MAP), BU(0, 0, 0, 0, 0)
/* r0 = lookup(map, &key 0 at fp-4): 6 instructions */
#define BU_LOOKUP BU(0x62, 10, 0, -4, 0), BU_MAP(1), BU_MOVR(2, 10), BU(0x07, 2, 0, 0, -4), BU(0x85, 0, 0, 0, 1)
/* r2 = data, r3 = data_end of an XDP context; r4 = r2 + 8; beyond: skip n */
#define BU_XDP_PKT(n) BU(0x61, 2, 1, 0, 0), BU(0x61, 3, 1, 4, 0), BU_MOVR(4, 2), BU(0x07, 4, 0, 0, 8), \
    BU(0x2d, 4, 3, n, 0)

/* clang-format off: one row a fault */
static const struct bpf_unsafe_case bpf_unsafe_cases[] = {
    {"out-of-bounds packet read", BPF_UNSAFE_PROG_XDP, 0, 0, 13, "invalid access to packet, off=8 size=1", 8,
     {BU_MOV(0, 2), BU_XDP_PKT(1), BU(0x71, 5, 2, 8, 0), BU_EXIT}},
    {"out-of-bounds map value read", BPF_UNSAFE_PROG_SOCKET, 0, 0, 13,
     "invalid access to map value, value_size=8 off=8 size=8", 10,
     {BU_LOOKUP, BU(0x15, 0, 0, 1, 0), BU(0x79, 1, 0, 8, 0), BU_MOV(0, 0), BU_EXIT}},
    {"map value read without a null check", BPF_UNSAFE_PROG_SOCKET, 0, 0, 13,
     "R0 invalid mem access 'map_value_or_null'", 9, {BU_LOOKUP, BU(0x79, 1, 0, 0, 0), BU_MOV(0, 0), BU_EXIT}},
    {"uninitialised stack read", BPF_UNSAFE_PROG_SOCKET, 0, 1, 13, "invalid read from stack R10 off=-8 size=8", 2,
     {BU(0x79, 0, 10, -8, 0), BU_EXIT}},
    {"unbounded loop", BPF_UNSAFE_PROG_SOCKET, 0, 0, 22, "infinite loop detected at insn 1", 3,
     {BU_MOV(0, 0), BU(0x15, 0, 0, -1, 0), BU_EXIT}},
    {"unbounded loop, unprivileged", BPF_UNSAFE_PROG_SOCKET, 0, 1, 22, "back-edge from insn 1 to 1", 3,
     {BU_MOV(0, 0), BU(0x15, 0, 0, -1, 0), BU_EXIT}},
    {"helper key argument not a pointer", BPF_UNSAFE_PROG_SOCKET, 0, 0, 13, "R2 type=scalar expected=fp", 6,
     {BU_MAP(1), BU_MOV(2, 0), BU(0x85, 0, 0, 0, 1), BU_MOV(0, 0), BU_EXIT}},
    {"socket lookup never released", BPF_UNSAFE_PROG_SCHED_CLS, 0, 0, 22, "Unreleased reference id=", 12,
     {BU_MOVR(6, 1), BU(0x7a, 10, 0, -16, 0), BU(0x7a, 10, 0, -8, 0), BU_MOVR(2, 10), BU(0x07, 2, 0, 0, -16),
      BU_MOV(3, 12), BU_MOV(4, -1), BU_MOV(5, 0), BU_MOVR(1, 6), BU(0x85, 0, 0, 0, 84), BU_MOV(0, 0), BU_EXIT}},
    {"pointer stored into a map value", BPF_UNSAFE_PROG_SOCKET, 0, 1, 13, "R10 leaks addr into map", 10,
     {BU_LOOKUP, BU(0x15, 0, 0, 1, 0), BU(0x7b, 0, 10, 0, 0), BU_MOV(0, 0), BU_EXIT}},
    {"pointer returned", BPF_UNSAFE_PROG_SOCKET, 0, 1, 13, "R0 leaks addr as return value", 2,
     {BU_MOVR(0, 10), BU_EXIT}},
    {"misaligned packet read, strict alignment", BPF_UNSAFE_PROG_XDP, 0x1, 0, 13, "misaligned packet access", 8,
     {BU_MOV(0, 2), BU_XDP_PKT(1), BU(0x61, 5, 2, 1, 0), BU_EXIT}},
    {"jump out of range", BPF_UNSAFE_PROG_SOCKET, 0, 0, 22, "jump out of range from insn 1 to 7", 3,
     {BU_MOV(0, 0), BU(0x05, 0, 0, 5, 0), BU_EXIT}},
};
/* clang-format on */

#define BPF_UNSAFE_NR (sizeof bpf_unsafe_cases / sizeof bpf_unsafe_cases[0])

/* The row's program as instructions, the map descriptor filled in. */
static inline void bpf_unsafe_insns(const struct bpf_unsafe_case *c, bpf_insn *out, int map_fd)
{
    for (unsigned i = 0; i < c->cnt; i++) {
        const struct bpf_unsafe_insn *u = &c->insns[i];
        bpf_insn in = {0};
        in.code = u->code;
        in.dst_reg = u->regs & 0xf;
        in.src_reg = u->regs >> 4;
        in.off = u->off;
        in.imm = u->code == 0x18 && u->imm == BPF_UNSAFE_MAP ? map_fd : u->imm;
        out[i] = in;
    }
}

/* A loop of 60 rounds over a body of BPF_UNSAFE_LONG_BODY + 2
 * instructions: past the 1000000 instructions the verifier walks in all,
 * with few states at the loop's head. out has room for
 * BPF_UNSAFE_LONG_LEN. */
enum { BPF_UNSAFE_LONG_BODY = 20000, BPF_UNSAFE_LONG_LEN = BPF_UNSAFE_LONG_BODY + 5 };
static inline void bpf_unsafe_long_loop(bpf_insn *out)
{
    static const struct bpf_unsafe_insn head = BU_MOV(1, 0);
    static const struct bpf_unsafe_insn tail[] = {BU(0x07, 1, 0, 0, 1),
                                                  BU(0xa5, 1, 0, -(BPF_UNSAFE_LONG_BODY + 2), 60), BU_MOV(0, 0),
                                                  BU_EXIT};
    struct bpf_unsafe_case c;
    memset(&c, 0, sizeof c);
    c.cnt = 1;
    c.insns[0] = head;
    bpf_unsafe_insns(&c, out, -1);
    for (int i = 0; i < BPF_UNSAFE_LONG_BODY; i++) {
        struct bpf_unsafe_insn m = BU_MOV(2, i);
        c.insns[0] = m;
        bpf_unsafe_insns(&c, out + 1 + i, -1);
    }
    c.cnt = 4;
    memcpy(c.insns, tail, sizeof tail);
    bpf_unsafe_insns(&c, out + 1 + BPF_UNSAFE_LONG_BODY, -1);
}

#endif
