// Instruction analysis and emulation for the 32-bit integer instruction set
// of the e500: decoding one instruction word against a register frame into a
// `decoded_op`, and carrying it out on the frame and memory. The alignment
// fix-up uses it to perform misaligned accesses in software; the breakpoint
// code uses the analysis alone for an instruction's address and size.
#pragma once

#include <orvek/arch/reg_booke.h>
#include <orvek/compiler.h>
#include <orvek/arch/ptrace.h>
#include <orvek/types.h>

namespace orvek {

// Operation classes (type bits 4-0).
constexpr u32 COMPUTE = 0;
constexpr u32 LOAD = 1;
constexpr u32 LOAD_MULTI = 2;
constexpr u32 LOAD_FP = 3;
constexpr u32 LOAD_VMX = 4;
constexpr u32 LOAD_VSX = 5;
constexpr u32 STORE = 6;
constexpr u32 STORE_MULTI = 7;
constexpr u32 STORE_FP = 8;
constexpr u32 STORE_VMX = 9;
constexpr u32 STORE_VSX = 10;
constexpr u32 LARX = 11;
constexpr u32 STCX = 12;
constexpr u32 BRANCH = 13;
constexpr u32 MFSPR = 14;
constexpr u32 MTSPR = 15;
constexpr u32 CACHEOP = 16;
constexpr u32 BARRIER = 17;
constexpr u32 SYSCALL = 18;
constexpr u32 SYSCALL_VECTORED_0 = 19;
constexpr u32 MFMSR = 20;
constexpr u32 MTMSR = 21;
constexpr u32 RFI = 22;
constexpr u32 INTERRUPT = 23;
constexpr u32 UNKNOWN = 24;
constexpr u32 INSTR_TYPE_MASK = 0x1f;

// Class flags (type bits 5-10) and the access size (bits 12 and up).
constexpr u32 SETREG = 0x20;  // compute: write `reg`
constexpr u32 SETCC = 0x40;   // compute: write CR
constexpr u32 SETXER = 0x80;  // compute: write XER
constexpr u32 SIGNEXT = 0x20; // load: sign-extend
constexpr u32 UPDATE = 0x40;  // load/store: RA receives the effective address
constexpr u32 BYTEREV = 0x80; // load/store: byte-reversed
constexpr u32 SETLK = 0x20;   // branch: set LR
constexpr u32 BRTAKEN = 0x40; // branch: taken
constexpr u32 DECCTR = 0x80;  // branch: decrement CTR
constexpr u32 PREFIXED = 0x800;

constexpr u32 CACHEOP_MASK = 0x700;
constexpr u32 DCBST = 0x000;
constexpr u32 DCBF = 0x100;
constexpr u32 DCBTST = 0x200;  // also dcbt
constexpr u32 ICBI = 0x400;
constexpr u32 DCBZ = 0x500;

constexpr u32 BARRIER_MASK = 0xe0;
constexpr u32 BARRIER_SYNC = 0x00;
constexpr u32 BARRIER_ISYNC = 0x20;
constexpr u32 BARRIER_EIEIO = 0x40;

constexpr u32 INSTR_SIZE(unsigned n) { return u32(n) << 12; }
constexpr unsigned GETSIZE(u32 type) { return type >> 12; }
constexpr unsigned GETTYPE(u32 type) { return type & INSTR_TYPE_MASK; }
constexpr unsigned GETLENGTH(u32 type) { return (type & PREFIXED) ? 8 : 4; }

// The result of decoding one instruction.
struct decoded_op {
    u32 type;
    int reg;               // target or source register
    unsigned long value;   // result, branch target, MSR mask or SRR1 reason
    unsigned long ea;      // effective address of a memory access
    int update_reg;        // receives `ea` with UPDATE
    int spr;               // mfspr/mtspr register number
    u32 new_cr;
    u32 new_xer;
    u8 element_size;
    u8 vector_flags;
};

// SPR numbers the emulator moves itself, and the register bits it tests.
constexpr int SPR_XER = 1;
constexpr int SPR_LR = 8;
constexpr int SPR_CTR = 9;
constexpr unsigned long XER_SO = 0x80000000;
constexpr unsigned long XER_CA = 0x20000000;
constexpr unsigned long MSR_LE = 0x1;
// SRR1 reasons of a program interrupt the analysis reports.
constexpr unsigned long SRR1_PROGTRAP = 0x20000;
constexpr unsigned long SRR1_PROGPRIV = 0x40000;

ORVEK_C_BEGIN

// 1: a complete register update (compute, branch, barrier, moves of LR, CTR
// or XER); 0: the operation needs memory or special handling (also unknown
// instructions). Never changes the frame.
int analyse_instr(decoded_op* op, const pt_regs* regs, u32 instr);
// Applies a complete register update and advances NIP.
void emulate_update_regs(pt_regs* regs, decoded_op* op);
// Performs a memory-class operation without advancing NIP: 0, -EFAULT (the
// frame's `dar` holds the failing address), -EACCES for a misaligned
// reservation, -EINVAL for a class it does not handle.
int emulate_loadstore(pt_regs* regs, decoded_op* op);
// 1: emulated and NIP advanced; 0: execute or report it normally; -1: must
// not be single-stepped (system call, return from interrupt, mtmsr clearing
// RI).
int emulate_step(pt_regs* regs, u32 instr);
// Zeroes the 32-byte line holding ea: 0 or -EFAULT.
int emulate_dcbz(unsigned long ea, pt_regs* regs);
// Move nb bytes between a kernel buffer and memory at ea in naturally
// aligned pieces, user addresses with the user window open: 0 or -EFAULT.
int copy_mem_in(u8* dest, unsigned long ea, int nb, pt_regs* regs);
int copy_mem_out(const u8* src, unsigned long ea, int nb, pt_regs* regs);
// Compute a + b (+1) into rd, setting XER[CA] from the unsigned carry out.
void add_with_carry(const pt_regs* regs, decoded_op* op, int rd, unsigned long val1, unsigned long val2,
                    unsigned long carry_in);

// The machine underneath the emulator, implemented by the board (and by a
// memory model in the host tests). Every access is naturally aligned and
// of 1, 2 or 4 bytes; a user address is reached with the user window open.
// Each returns 0 or -EFAULT.
int sstep_load(unsigned long ea, unsigned size, unsigned long* val);
int sstep_store(unsigned long ea, unsigned size, unsigned long val);
// lwarx; stwcx. with *stored set to whether the reservation held.
int sstep_larx(unsigned long ea, unsigned long* val);
int sstep_stcx(unsigned long ea, unsigned long val, int* stored);
// dcbst, dcbf or icbi (the CACHEOP code) on the address.
int sstep_cache_op(u32 op, unsigned long ea);
// sync, isync or eieio (the BARRIER code).
void sstep_barrier(u32 kind);
// The processor version register.
unsigned long sstep_read_pvr();

ORVEK_C_END

// The register fields of an instruction word: RA, RB and RT/RS.
inline unsigned ra_field(u32 w) { return (w >> 16) & 0x1f; }
inline unsigned rb_field(u32 w) { return (w >> 11) & 0x1f; }
inline unsigned rd_field(u32 w) { return (w >> 21) & 0x1f; }

// The number of set bits of each byte of v, in that byte (popcntb).
inline u32 popcount_bytes(u32 v)
{
    u32 r = 0;
    for (int i = 0; i < 4; ++i)
        r |= u32(__builtin_popcount((v >> (8 * i)) & 0xff)) << (8 * i);
    return r;
}

}  // namespace orvek
