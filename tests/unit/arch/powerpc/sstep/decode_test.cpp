// The decoder: instruction words to their decoded operation.
#include <gtest/gtest.h>

#include <orvek/arch/sstep.h>

#include <cstring>

#include "encode.h"

namespace {

using namespace sstep_test;
using orvek::decoded_op;
using orvek::u32;

// The encoders agree with words the assembler produced.
TEST(SstepEncode, MatchesAssembler)
{
    // The other tables build their instructions with these encoders, so a misplaced field caught
    // here does not show up there as a decoder failure. In this word 33 << 26 gives 0x84000000, 5
    // << 21 gives 0x00a00000, 3 << 16 gives 0x00030000, and the displacement fills the low half.
    EXPECT_EQ(0x84a30008u, dform(33, 5, 3, 8));        // lwzu r5,8(r3)
    EXPECT_EQ(0x7ca3262cu, xform(5, 3, 4, 790));       // lhbrx r5,r3,r4
    // The last argument is the record bit: 150 << 1 | 1 is 0x12d, and RB=3 adds 0x1800, which
    // makes the low half 0x192d.
    EXPECT_EQ(0x7ca0192du, xform(5, 0, 3, 150, 1));    // stwcx. r5,0,r3
    EXPECT_EQ(0x7c0327ecu, xform(0, 3, 4, 1014));      // dcbz r3,r4
    EXPECT_EQ(0x54c5463eu, mform(21, 6, 5, 8, 24, 31)); // rlwinm r5,r6,8,24,31
    EXPECT_EQ(0x4cc63182u, xlform(6, 6, 6, 193));      // crxor 6,6,6
    // An SPR number is stored with its two five-bit halves swapped, so the low half, 8, lands in
    // the RA field and the high half, 0, in the RB field.
    EXPECT_EQ(0x7ca802a6u, spr_form(339, 5, 8));       // mflr r5
    EXPECT_EQ(0x42000008u, bform(16, 0, 8));           // bdnz .+8
    // The byte count sits in the RB field, where 32 does not fit and is written as 0.
    EXPECT_EQ(0x7ca304aau, xform(5, 3, 0, 597));       // lswi r5,r3,32
    EXPECT_EQ(0xa8a00002u, dform(42, 5, 0, 2));        // lha r5,2(0)
}

// With these values displacement forms resolve near 0x1000 and indexed ones to 0x1020, and XER
// supplies 5 as the byte count for lswx and stswx. Registers not set here are zero, which the
// value column of the control table relies on for mflr and mtctr.
orvek::pt_regs user_frame()
{
    orvek::pt_regs r{};
    r.msr = orvek::MSR_USER;
    r.nip = 0x10000000;
    r.gpr[3] = 0x1000;
    r.gpr[4] = 0x20;
    r.xer = 5;
    return r;
}

struct decode_case {
    const char* name;
    u32 word;
    int ret;
    // Operation class, flags and byte count combined. For multiple and string forms the count
    // covers the whole transfer: lmw r29 loads r29 to r31, so 3 * 4 = 12.
    u32 type;
    int reg;
    unsigned long ea;
    // The RA field of the word, expected for plain forms as well as update forms; the UPDATE flag
    // in the type is what tells them apart.
    int update_reg;
};

TEST(SstepDecode, MemoryForms)
{
    using namespace orvek;
    const decode_case cases[] = {
        {"lwz", dform(32, 5, 3, 8), 0, LOAD | INSTR_SIZE(4), 5, 0x1008, 3},
        {"lwzu", dform(33, 5, 3, 8), 0, LOAD | UPDATE | INSTR_SIZE(4), 5, 0x1008, 3},
        {"lbz negative displacement", dform(34, 5, 3, -1), 0, LOAD | INSTR_SIZE(1), 5, 0xfff, 3},
        {"lha with RA=0", dform(42, 5, 0, 2), 0, LOAD | SIGNEXT | INSTR_SIZE(2), 5, 2, 0},
        {"lhau", dform(43, 5, 3, 2), 0, LOAD | SIGNEXT | UPDATE | INSTR_SIZE(2), 5, 0x1002, 3},
        {"stw", dform(36, 5, 3, 4), 0, STORE | INSTR_SIZE(4), 5, 0x1004, 3},
        {"stbu", dform(39, 5, 3, 1), 0, STORE | UPDATE | INSTR_SIZE(1), 5, 0x1001, 3},
        {"sthu", dform(45, 5, 3, 6), 0, STORE | UPDATE | INSTR_SIZE(2), 5, 0x1006, 3},
        {"lwzx", xform(5, 3, 4, 23), 0, LOAD | INSTR_SIZE(4), 5, 0x1020, 3},
        {"lwzx RA=0", xform(5, 0, 4, 23), 0, LOAD | INSTR_SIZE(4), 5, 0x20, 0},
        {"lbzux", xform(5, 3, 4, 119), 0, LOAD | UPDATE | INSTR_SIZE(1), 5, 0x1020, 3},
        {"lhaux", xform(5, 3, 4, 375), 0, LOAD | SIGNEXT | UPDATE | INSTR_SIZE(2), 5, 0x1020, 3},
        {"sthx", xform(5, 3, 4, 407), 0, STORE | INSTR_SIZE(2), 5, 0x1020, 3},
        {"stwux", xform(5, 3, 4, 183), 0, STORE | UPDATE | INSTR_SIZE(4), 5, 0x1020, 3},
        {"lwbrx", xform(5, 3, 4, 534), 0, LOAD | BYTEREV | INSTR_SIZE(4), 5, 0x1020, 3},
        {"lhbrx", xform(5, 3, 4, 790), 0, LOAD | BYTEREV | INSTR_SIZE(2), 5, 0x1020, 3},
        {"stwbrx", xform(5, 3, 4, 662), 0, STORE | BYTEREV | INSTR_SIZE(4), 5, 0x1020, 3},
        {"sthbrx", xform(5, 3, 4, 918), 0, STORE | BYTEREV | INSTR_SIZE(2), 5, 0x1020, 3},
        {"lwarx", xform(5, 3, 4, 20), 0, LARX | INSTR_SIZE(4), 5, 0x1020, 3},
        {"stwcx.", xform(5, 3, 4, 150, 1), 0, STCX | INSTR_SIZE(4), 5, 0x1020, 3},
        {"lmw r29", dform(46, 29, 3, 0), 0, LOAD_MULTI | INSTR_SIZE(12), 29, 0x1000, 3},
        {"stmw r30", dform(47, 30, 3, 4), 0, STORE_MULTI | INSTR_SIZE(8), 30, 0x1004, 3},
        {"lswi NB=0", xform(5, 3, 0, 597), 0, LOAD_MULTI | INSTR_SIZE(32), 5, 0x1000, 3},
        {"stswi NB=3", xform(5, 3, 3, 725), 0, STORE_MULTI | INSTR_SIZE(3), 5, 0x1000, 3},
        {"lswx count from XER", xform(5, 3, 4, 533), 0, LOAD_MULTI | INSTR_SIZE(5), 5, 0x1020, 3},
        {"stswx", xform(5, 3, 4, 661), 0, STORE_MULTI | INSTR_SIZE(5), 5, 0x1020, 3},
    };
    for (const decode_case& c : cases) {
        orvek::pt_regs regs = user_frame();
        const orvek::pt_regs before = regs;
        decoded_op op;
        EXPECT_EQ(c.ret, orvek::analyse_instr(&op, &regs, c.word)) << c.name;
        EXPECT_EQ(c.type, op.type) << c.name;
        EXPECT_EQ(c.reg, op.reg) << c.name;
        EXPECT_EQ(c.ea, op.ea) << c.name;
        EXPECT_EQ(c.update_reg, op.update_reg) << c.name;
        // analyse_instr gets a writable frame, yet for a memory form it may only describe the
        // access. Comparing the whole structure catches an early write-back to RA as well as a
        // moved nip.
        EXPECT_EQ(0, memcmp(&before, &regs, sizeof regs)) << c.name << " changed the frame";
    }
}

TEST(SstepDecode, ControlAndSpecialForms)
{
    using namespace orvek;
    struct {
        const char* name;
        u32 word;
        bool kernel;
        // 1 is expected for barriers, a trap that does not fire and the LR and CTR moves; the
        // other rows, unknown words included, expect 0.
        int ret;
        u32 type;
        // Nonzero only for interrupts and for mtmsr from the kernel. Interrupt rows expect 0x20000
        // for a trap and 0x40000 for a privileged instruction in user mode; mtmsr expects every
        // bit set except 0x1000 and 0x1.
        unsigned long value;
    } cases[] = {
        {"dcbz", xform(0, 3, 4, 1014), false, 0, CACHEOP | DCBZ, 0},
        {"dcbst", xform(0, 3, 4, 54), false, 0, CACHEOP | DCBST, 0},
        {"dcbf", xform(0, 3, 4, 86), false, 0, CACHEOP | DCBF, 0},
        {"dcbt", xform(0, 3, 4, 278), false, 0, CACHEOP | DCBTST, 0},
        {"dcbtst", xform(0, 3, 4, 246), false, 0, CACHEOP | DCBTST, 0},
        {"icbi", xform(0, 3, 4, 982), false, 0, CACHEOP | ICBI, 0},
        {"sync", xform(0, 0, 0, 598), false, 1, BARRIER | BARRIER_SYNC, 0},
        {"isync", xlform(0, 0, 0, 150), false, 1, BARRIER | BARRIER_ISYNC, 0},
        {"eieio", xform(0, 0, 0, 854), false, 1, BARRIER | BARRIER_EIEIO, 0},
        {"sc", 0x44000002, false, 0, SYSCALL, 0},
        {"sc with reserved bits", 0x44000022, false, 0, UNKNOWN, 0},
        {"twi trap taken", dform(3, 31, 0, 0), false, 0, INTERRUPT | 0x700, 0x20000},
        {"tw never", xform(0, 3, 4, 4), false, 1, COMPUTE, 0},
        {"mfmsr from user", xform(5, 0, 0, 83), false, 0, INTERRUPT | 0x700, 0x40000},
        {"mtmsr from user", xform(5, 0, 0, 146), false, 0, INTERRUPT | 0x700, 0x40000},
        {"mfmsr from kernel", xform(5, 0, 0, 83), true, 0, MFMSR, 0},
        {"mtmsr from kernel", xform(5, 0, 0, 146), true, 0, MTMSR, ~0x1001ul},
        {"rfi class from kernel", xlform(0, 0, 0, 18), true, 0, RFI, 0},
        {"rfi class from user", xlform(0, 0, 0, 18), false, 0, INTERRUPT | 0x700, 0x40000},
        // The core's own returns from interrupt: rfi, rfci, rfmci, rfdi.
        {"rfi from kernel", 0x4c000064, true, 0, RFI, 0},
        {"rfci from kernel", 0x4c000066, true, 0, RFI, 0},
        {"rfmci from kernel", 0x4c00004c, true, 0, RFI, 0},
        {"rfdi from kernel", 0x4c00004e, true, 0, RFI, 0},
        {"rfi from user", 0x4c000064, false, 0, INTERRUPT | 0x700, 0x40000},
        {"mfspr PVR", spr_form(339, 5, 287), false, 0, MFSPR, 0},
        {"mtspr SPRG0", spr_form(467, 5, 272), false, 0, MTSPR, 0},
        {"mflr", spr_form(339, 5, 8), false, 1, MFSPR, 0},
        {"mtctr", spr_form(467, 5, 9), false, 1, MTSPR, 0},
        {"addo", xform(5, 3, 4, 778), false, 0, UNKNOWN, 0},
        {"mullwo", xform(5, 3, 4, 747), false, 0, UNKNOWN, 0},
        {"setb", xform(5, 0, 0, 128), false, 0, UNKNOWN, 0},
        {"moduw", xform(5, 3, 4, 267), false, 0, UNKNOWN, 0},
        {"cnttzw", xform(3, 5, 0, 538), false, 0, UNKNOWN, 0},
        {"darn", xform(5, 0, 0, 755), false, 0, UNKNOWN, 0},
        {"modsw", xform(5, 3, 4, 779), false, 0, UNKNOWN, 0},
        {"addpcis", xlform(5, 0, 0, 2), false, 0, UNKNOWN, 0},
        {"SPE opcode 4", 0x10a30301, false, 0, UNKNOWN, 0},
        {"lfd", dform(50, 1, 3, 0), false, 0, UNKNOWN, 0},
        {"opcode 30", dform(30, 1, 3, 0), false, 0, UNKNOWN, 0},
    };
    for (const auto& c : cases) {
        orvek::pt_regs regs = user_frame();
        // Only the MSR differs between the two modes: mfmsr decodes to MFMSR with this value and
        // to a 0x700 interrupt with the user one.
        if (c.kernel)
            regs.msr = 0x00029002;
        decoded_op op;
        EXPECT_EQ(c.ret, orvek::analyse_instr(&op, &regs, c.word)) << c.name;
        EXPECT_EQ(c.type, op.type) << c.name;
        EXPECT_EQ(c.value, op.value) << c.name;
    }
    orvek::pt_regs regs = user_frame();
    decoded_op op;
    // 287 is 8 * 32 + 31, so the word carries 31 in the RA field and 8 in the RB field. A decoder
    // that did not swap the halves back would report 31 * 32 + 8 = 1000.
    orvek::analyse_instr(&op, &regs, spr_form(339, 5, 287));
    EXPECT_EQ(287, op.spr);
    // The table above does not compare addresses, so this covers one for a cache operation: r3 +
    // r4 = 0x1000 + 0x20.
    orvek::analyse_instr(&op, &regs, xform(0, 3, 4, 1014));
    EXPECT_EQ(0x1020ul, op.ea);
}

TEST(SstepDecode, TrapConditions)
{
    struct {
        // A set of conditions, of which one match is enough to trap: 0x10 and 0x08 are signed less
        // and greater, 0x04 is equal, 0x02 and 0x01 are unsigned less and greater. 0xffffffff
        // against 0 separates the two orders, being -1 when signed and the largest word when
        // unsigned. 0x18 joins both signed orders and so means not equal.
        unsigned to;
        unsigned long a;
        int imm;
        bool traps;
    } cases[] = {
        {0x10, 0xffffffff, 0, true},   // signed less than
        {0x02, 0xffffffff, 0, false},  // not logically less
        {0x01, 0xffffffff, 0, true},   // logically greater
        {0x04, 5, 5, true},
        {0x08, 5, 5, false},
        {0x18, 5, 6, true},
    };
    for (const auto& c : cases) {
        orvek::pt_regs regs = user_frame();
        regs.gpr[6] = c.a;
        decoded_op op;
        orvek::analyse_instr(&op, &regs, dform(3, c.to, 6, c.imm));
        // GETTYPE drops the 0x700 that is merged into the type and leaves the class. A row that
        // does not trap only requires some other class.
        EXPECT_EQ(c.traps, orvek::GETTYPE(op.type) == orvek::INTERRUPT) << c.to << " " << c.a << " " << c.imm;
    }
}

}  // namespace
