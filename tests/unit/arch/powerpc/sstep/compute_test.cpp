// Register-only instructions through emulate_step: results, CR and XER.
#include <gtest/gtest.h>

#include <orvek/arch/sstep.h>

#include <cstring>
#include <functional>

#include "encode.h"

namespace {

using namespace sstep_test;
using orvek::pt_regs;
using orvek::u32;

// The carry bit in XER. CR0's EQ bit has the same value, but the tables write that one as a
// literal, so CA in a case refers to XER.
constexpr unsigned long CA = 0x20000000;

// Every register that a case doesn't set is 0, and many cases rely on it: nor of two untouched
// registers gives 0xffffffff, and divw by zero never sets its divisor r7.
pt_regs frame()
{
    pt_regs r{};
    r.msr = orvek::MSR_USER;
    r.nip = NIP;
    return r;
}

// One instruction with its input state and its expected effect. The expect function states only
// what changes; whatever it leaves alone must come out of the step as it went in.
struct compute_case {
    const char* name;
    u32 word;
    std::function<void(pt_regs&)> before;
    std::function<void(pt_regs&)> expect;  // applied to a copy of the frame before
};

// Runs one case and compares all 32 GPRs, CR, XER, NIP, CTR and LR, so a stray write to another
// register fails as well. MSR isn't compared here; MachineStateMoves checks it.
void run(const compute_case& c)
{
    pt_regs regs = frame();
    c.before(regs);
    // The copy has to be taken after the inputs are set and before the step changes regs.
    pt_regs want = regs;
    // The default is the next instruction. It is set before expect runs so that a taken branch can
    // replace it with its target.
    want.nip = NIP + 4;
    c.expect(want);
    // A result of 1 means the instruction was carried out completely, including the move of nip.
    EXPECT_EQ(1, orvek::emulate_step(&regs, c.word)) << c.name;
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(want.gpr[i], regs.gpr[i]) << c.name << " r" << i;
    EXPECT_EQ(want.ccr, regs.ccr) << c.name << " CR";
    EXPECT_EQ(want.xer, regs.xer) << c.name << " XER";
    EXPECT_EQ(want.nip, regs.nip) << c.name << " NIP";
    EXPECT_EQ(want.ctr, regs.ctr) << c.name << " CTR";
    EXPECT_EQ(want.link, regs.link) << c.name << " LR";
}

// The carry cases follow from subtraction being an addition of the complement: subfic computes ~RA
// + imm + 1. With RA = 1 and an immediate of 0 that is 0xfffffffe + 1 = 0xffffffff without a
// carry, so CA must be cleared. With RA = 0 it is 0xffffffff + 1 = 0 with a carry, so CA must be
// set. Where CA is set beforehand and expect doesn't mention XER, as in subfe, the instruction
// must produce a carry again.
TEST(SstepCompute, Arithmetic)
{
    // Inputs are chosen so that a near miss gives another value. mulhw of -1 and 2 has the high
    // word 0xffffffff, where an unsigned product would give 1. divw of -7 by 2 truncates toward
    // zero to -3. Division by zero and 0x80000000 / -1 have no defined quotient on the
    // architecture; the emulation must return 0 for both, and the preset 9 in r5 proves that the
    // target is written. In the record form add., 1 + -3 is negative, so CR0 gets LT (8) plus the
    // SO bit copied from XER (1), which makes 9.
    const compute_case cases[] = {
        {"addi", dform(14, 5, 3, -1), [](pt_regs& r) { r.gpr[3] = 0x1000; }, [](pt_regs& r) { r.gpr[5] = 0xfff; }},
        {"li (addi RA=0)", dform(14, 5, 0, 7), [](pt_regs& r) { r.gpr[0] = 100; }, [](pt_regs& r) { r.gpr[5] = 7; }},
        {"addis", dform(15, 5, 0, -32768), [](pt_regs&) {}, [](pt_regs& r) { r.gpr[5] = 0x80000000; }},
        {"addic carries", dform(12, 5, 6, 1), [](pt_regs& r) { r.gpr[6] = 0xffffffff; },
         [](pt_regs& r) { r.gpr[5] = 0; r.xer = CA; }},
        {"addic. sets CR0 EQ", dform(13, 5, 6, 1), [](pt_regs& r) { r.gpr[6] = 0xffffffff; r.ccr = 0x0000000f; },
         [](pt_regs& r) { r.gpr[5] = 0; r.xer = CA; r.ccr = 0x2000000f; }},
        {"subfic borrow", dform(8, 5, 6, 0), [](pt_regs& r) { r.gpr[6] = 1; r.xer = CA; },
         [](pt_regs& r) { r.gpr[5] = 0xffffffff; r.xer = 0; }},
        {"subfic of 0 carries", dform(8, 5, 6, 0), [](pt_regs&) {}, [](pt_regs& r) { r.xer = CA; }},
        {"mulli", dform(7, 5, 6, -3), [](pt_regs& r) { r.gpr[6] = 5; }, [](pt_regs& r) { r.gpr[5] = u32(-15); }},
        {"add. negative keeps SO", xform(5, 6, 7, 266, 1), [](pt_regs& r) { r.gpr[6] = 1; r.gpr[7] = u32(-3); r.xer = 0x80000000; },
         [](pt_regs& r) { r.gpr[5] = u32(-2); r.ccr = 0x90000000; }},
        {"subf", xform(5, 6, 7, 40), [](pt_regs& r) { r.gpr[6] = 10; r.gpr[7] = 3; }, [](pt_regs& r) { r.gpr[5] = u32(-7); }},
        {"neg", xform(5, 6, 0, 104), [](pt_regs& r) { r.gpr[6] = 1; }, [](pt_regs& r) { r.gpr[5] = 0xffffffff; }},
        {"addc", xform(5, 6, 7, 10), [](pt_regs& r) { r.gpr[6] = 0x80000000; r.gpr[7] = 0x80000000; },
         [](pt_regs& r) { r.gpr[5] = 0; r.xer = CA; }},
        {"adde with carry in", xform(5, 6, 7, 138), [](pt_regs& r) { r.gpr[6] = 1; r.gpr[7] = 2; r.xer = CA; },
         [](pt_regs& r) { r.gpr[5] = 4; r.xer = 0; }},
        {"adde carry from the carry in", xform(5, 6, 7, 138), [](pt_regs& r) { r.gpr[6] = 0xffffffff; r.gpr[7] = 0; r.xer = CA; },
         [](pt_regs& r) { r.gpr[5] = 0; }},
        {"subfe", xform(5, 6, 7, 136), [](pt_regs& r) { r.gpr[6] = 1; r.gpr[7] = 5; r.xer = CA; },
         [](pt_regs& r) { r.gpr[5] = 4; }},
        {"addze", xform(5, 6, 0, 202), [](pt_regs& r) { r.gpr[6] = 7; r.xer = CA; }, [](pt_regs& r) { r.gpr[5] = 8; r.xer = 0; }},
        {"subfze", xform(5, 6, 0, 200), [](pt_regs& r) { r.gpr[6] = 0; r.xer = CA; }, [](pt_regs& r) { r.gpr[5] = 0; }},
        {"addme", xform(5, 6, 0, 234), [](pt_regs& r) { r.gpr[6] = 7; }, [](pt_regs& r) { r.gpr[5] = 6; r.xer = CA; }},
        {"subfme", xform(5, 6, 0, 232), [](pt_regs& r) { r.gpr[6] = 0; }, [](pt_regs& r) { r.gpr[5] = 0xfffffffe; r.xer = CA; }},
        {"subfc", xform(5, 6, 7, 8), [](pt_regs& r) { r.gpr[6] = 3; r.gpr[7] = 10; }, [](pt_regs& r) { r.gpr[5] = 7; r.xer = CA; }},
        {"mullw", xform(5, 6, 7, 235), [](pt_regs& r) { r.gpr[6] = 0x10000; r.gpr[7] = 0x10001; }, [](pt_regs& r) { r.gpr[5] = 0x10000; }},
        {"mulhwu", xform(5, 6, 7, 11), [](pt_regs& r) { r.gpr[6] = 0xffffffff; r.gpr[7] = 0xffffffff; }, [](pt_regs& r) { r.gpr[5] = 0xfffffffe; }},
        {"mulhw", xform(5, 6, 7, 75), [](pt_regs& r) { r.gpr[6] = 0xffffffff; r.gpr[7] = 2; }, [](pt_regs& r) { r.gpr[5] = 0xffffffff; }},
        {"divw", xform(5, 6, 7, 491), [](pt_regs& r) { r.gpr[6] = u32(-7); r.gpr[7] = 2; }, [](pt_regs& r) { r.gpr[5] = u32(-3); }},
        {"divw by zero", xform(5, 6, 7, 491), [](pt_regs& r) { r.gpr[6] = 7; r.gpr[5] = 9; }, [](pt_regs& r) { r.gpr[5] = 0; }},
        {"divw overflow", xform(5, 6, 7, 491), [](pt_regs& r) { r.gpr[6] = 0x80000000; r.gpr[7] = 0xffffffff; }, [](pt_regs& r) { r.gpr[5] = 0; }},
        {"divwu", xform(5, 6, 7, 459), [](pt_regs& r) { r.gpr[6] = 0xfffffffe; r.gpr[7] = 2; }, [](pt_regs& r) { r.gpr[5] = 0x7fffffff; }},
    };
    for (const auto& c : cases)
        run(c);
}

// In these encodings the source register comes first and the target second, the reverse of the
// arithmetic forms: xform(6, 5, 7, 28) is r5 = r6 & r7. Swapping the two would write r6. Register
// shifts use a six-bit count, so slw by 32 gives 0 and not the unshifted 3, while rotates use five
// bits, so a count of 33 in rlwnm. rotates by 1.
TEST(SstepCompute, LogicalShiftsAndCounts)
{
    // A mask whose start lies after its end wraps around: 28 to 3 is 0xf000000f, which leaves
    // 0x10000008 of 0x12345678. rlwimi keeps the target bits outside the mask, hence the 2222 in
    // its result. The algebraic right shifts set CA only when the value is negative and one bits
    // are lost: 0x80000001 by 4 sets it, 0x7fffffff by 4 clears it, and 0xfffffff0 by 4 loses only
    // zeros. sraw by 40 fills the whole word with the sign. cmpb answers 0xff for each equal byte
    // and 0 for the others.
    const compute_case cases[] = {
        {"rlwinm extracts the top byte", mform(21, 6, 5, 8, 24, 31), [](pt_regs& r) { r.gpr[6] = 0x12345678; },
         [](pt_regs& r) { r.gpr[5] = 0x12; }},
        {"rlwinm wrapping mask", mform(21, 6, 5, 0, 28, 3), [](pt_regs& r) { r.gpr[6] = 0x12345678; },
         [](pt_regs& r) { r.gpr[5] = 0x10000008; }},
        {"rlwimi inserts", mform(20, 6, 5, 16, 0, 15), [](pt_regs& r) { r.gpr[6] = 0x0000abcd; r.gpr[5] = 0x11112222; },
         [](pt_regs& r) { r.gpr[5] = 0xabcd2222; }},
        {"rlwnm. by register", mform(23, 6, 5, 7, 0, 31, 1), [](pt_regs& r) { r.gpr[6] = 0x80000000; r.gpr[7] = 33; },
         [](pt_regs& r) { r.gpr[5] = 1; r.ccr = 0x40000000; }},
        {"ori", dform(24, 6, 5, 0x00f0), [](pt_regs& r) { r.gpr[6] = 0x0f00; }, [](pt_regs& r) { r.gpr[5] = 0x0ff0; }},
        {"oris", dform(25, 6, 5, 0x8000), [](pt_regs&) {}, [](pt_regs& r) { r.gpr[5] = 0x80000000; }},
        {"xori", dform(26, 6, 5, 0xffff), [](pt_regs& r) { r.gpr[6] = 0x1234ffff; }, [](pt_regs& r) { r.gpr[5] = 0x12340000; }},
        {"xoris", dform(27, 6, 5, 0xffff), [](pt_regs& r) { r.gpr[6] = 0x1234ffff; }, [](pt_regs& r) { r.gpr[5] = 0xedcbffff; }},
        {"andi. zero", dform(28, 6, 5, 0x00ff), [](pt_regs& r) { r.gpr[6] = 0xff00; }, [](pt_regs& r) { r.ccr = 0x20000000; }},
        {"andis. negative", dform(29, 6, 5, 0x8000), [](pt_regs& r) { r.gpr[6] = 0xffffffff; },
         [](pt_regs& r) { r.gpr[5] = 0x80000000; r.ccr = 0x80000000; }},
        {"and", xform(6, 5, 7, 28), [](pt_regs& r) { r.gpr[6] = 0xff0f; r.gpr[7] = 0x0ff0; }, [](pt_regs& r) { r.gpr[5] = 0x0f00; }},
        {"andc", xform(6, 5, 7, 60), [](pt_regs& r) { r.gpr[6] = 0xffff; r.gpr[7] = 0x0ff0; }, [](pt_regs& r) { r.gpr[5] = 0xf00f; }},
        {"nor", xform(6, 5, 7, 124), [](pt_regs&) {}, [](pt_regs& r) { r.gpr[5] = 0xffffffff; }},
        {"eqv", xform(6, 5, 7, 284), [](pt_regs& r) { r.gpr[6] = 0xf0; r.gpr[7] = 0xff; }, [](pt_regs& r) { r.gpr[5] = 0xfffffff0; }},
        {"xor", xform(6, 5, 7, 316), [](pt_regs& r) { r.gpr[6] = 0xf0; r.gpr[7] = 0xff; }, [](pt_regs& r) { r.gpr[5] = 0x0f; }},
        {"orc", xform(6, 5, 7, 412), [](pt_regs& r) { r.gpr[7] = 0xffffff00; }, [](pt_regs& r) { r.gpr[5] = 0xff; }},
        {"or. (mr.)", xform(6, 5, 6, 444, 1), [](pt_regs& r) { r.gpr[6] = 5; }, [](pt_regs& r) { r.gpr[5] = 5; r.ccr = 0x40000000; }},
        {"nand", xform(6, 5, 7, 476), [](pt_regs& r) { r.gpr[6] = 0xffffffff; r.gpr[7] = 0xffffffff; }, [](pt_regs& r) { r.gpr[5] = 0; }},
        {"slw", xform(6, 5, 7, 24), [](pt_regs& r) { r.gpr[6] = 3; r.gpr[7] = 4; }, [](pt_regs& r) { r.gpr[5] = 0x30; }},
        {"slw by 32", xform(6, 5, 7, 24), [](pt_regs& r) { r.gpr[6] = 3; r.gpr[7] = 32; r.gpr[5] = 1; }, [](pt_regs& r) { r.gpr[5] = 0; }},
        {"srw", xform(6, 5, 7, 536), [](pt_regs& r) { r.gpr[6] = 0x80000000; r.gpr[7] = 31; }, [](pt_regs& r) { r.gpr[5] = 1; }},
        {"srawi shifts out ones", xform(6, 5, 4, 824), [](pt_regs& r) { r.gpr[6] = 0x80000001; },
         [](pt_regs& r) { r.gpr[5] = 0xf8000000; r.xer = CA; }},
        {"srawi positive", xform(6, 5, 4, 824), [](pt_regs& r) { r.gpr[6] = 0x7fffffff; r.xer = CA; },
         [](pt_regs& r) { r.gpr[5] = 0x07ffffff; r.xer = 0; }},
        {"sraw by 40", xform(6, 5, 7, 792), [](pt_regs& r) { r.gpr[6] = 0x80000000; r.gpr[7] = 40; },
         [](pt_regs& r) { r.gpr[5] = 0xffffffff; r.xer = CA; }},
        {"sraw exact", xform(6, 5, 7, 792), [](pt_regs& r) { r.gpr[6] = 0xfffffff0; r.gpr[7] = 4; },
         [](pt_regs& r) { r.gpr[5] = 0xffffffff; }},
        {"cntlzw of 0", xform(6, 5, 0, 26), [](pt_regs&) {}, [](pt_regs& r) { r.gpr[5] = 32; }},
        {"cntlzw", xform(6, 5, 0, 26), [](pt_regs& r) { r.gpr[6] = 0x00010000; }, [](pt_regs& r) { r.gpr[5] = 15; }},
        {"popcntb", xform(6, 5, 0, 122), [](pt_regs& r) { r.gpr[6] = 0x0103ff00; }, [](pt_regs& r) { r.gpr[5] = 0x01020800; }},
        {"popcntw", xform(6, 5, 0, 378), [](pt_regs& r) { r.gpr[6] = 0x0103ff00; }, [](pt_regs& r) { r.gpr[5] = 11; }},
        {"prtyw", xform(6, 5, 0, 154), [](pt_regs& r) { r.gpr[6] = 0x01000100; }, [](pt_regs& r) { r.gpr[5] = 0; }},
        {"prtyw odd", xform(6, 5, 0, 186), [](pt_regs& r) { r.gpr[6] = 0x01010100; }, [](pt_regs& r) { r.gpr[5] = 1; }},
        {"cmpb", xform(6, 5, 7, 508), [](pt_regs& r) { r.gpr[6] = 0x11223344; r.gpr[7] = 0x11003300; },
         [](pt_regs& r) { r.gpr[5] = 0xff00ff00; }},
        {"extsb", xform(6, 5, 0, 954), [](pt_regs& r) { r.gpr[6] = 0x1280; }, [](pt_regs& r) { r.gpr[5] = 0xffffff80; }},
        {"extsh.", xform(6, 5, 0, 922, 1), [](pt_regs& r) { r.gpr[6] = 0x17fff; }, [](pt_regs& r) { r.gpr[5] = 0x7fff; r.ccr = 0x40000000; }},
    };
    for (const auto& c : cases)
        run(c);
}

// CR bits count from the top: bit n is 0x80000000 >> n, and field n is the n-th nibble from the
// left, starting at 0. crxor 6,6,6 therefore clears 0x02000000. Compare instructions carry the
// field number in the upper three bits of the first register slot, which is why it is written as 7
// << 2 or 1 << 2.
TEST(SstepCompute, ConditionRegister)
{
    // A compare writes one nibble and keeps the other seven. cmplwi treats -1 as the largest
    // unsigned value, so the result is GT (4) plus SO (1), giving 5 in field 0 above the untouched
    // 0xf. The field mask of mtcrf has its top bit for field 0: 0x81 selects fields 0 and 7, which
    // take a and 2 from 0xabcdef12 and give 0xa1111112. With mfocrf, 0x20 selects field 2, and the
    // other fields read as 0. tw tests for less than, which 5 and 5 don't satisfy, so only nip
    // moves.
    const compute_case cases[] = {
        {"cmpwi cr7 negative", dform(11, 7 << 2, 6, 0), [](pt_regs& r) { r.gpr[6] = u32(-1); }, [](pt_regs& r) { r.ccr = 0x8; }},
        {"cmplwi cr0 greater", dform(10, 0, 6, 0), [](pt_regs& r) { r.gpr[6] = u32(-1); r.xer = 0x80000000; r.ccr = 0xf; },
         [](pt_regs& r) { r.ccr = 0x5000000f; }},
        {"cmpw cr1 equal", xform(1 << 2, 6, 7, 0), [](pt_regs& r) { r.gpr[6] = 4; r.gpr[7] = 4; }, [](pt_regs& r) { r.ccr = 0x02000000; }},
        {"cmplw cr2 less", xform(2 << 2, 6, 7, 32), [](pt_regs& r) { r.gpr[6] = 4; r.gpr[7] = u32(-4); }, [](pt_regs& r) { r.ccr = 0x00800000; }},
        {"crxor 6,6,6 clears bit 6", xlform(6, 6, 6, 193), [](pt_regs& r) { r.ccr = 0xffffffff; }, [](pt_regs& r) { r.ccr = 0xfdffffff; }},
        {"creqv sets", xlform(0, 1, 2, 289), [](pt_regs&) {}, [](pt_regs& r) { r.ccr = 0x80000000; }},
        {"crand", xlform(0, 1, 2, 257), [](pt_regs& r) { r.ccr = 0x60000000; }, [](pt_regs& r) { r.ccr = 0xe0000000; }},
        {"crandc", xlform(3, 1, 2, 129), [](pt_regs& r) { r.ccr = 0x40000000; }, [](pt_regs& r) { r.ccr = 0x50000000; }},
        {"crnand", xlform(0, 1, 2, 225), [](pt_regs& r) { r.ccr = 0xe0000000; }, [](pt_regs& r) { r.ccr = 0x60000000; }},
        {"crnor", xlform(0, 1, 2, 33), [](pt_regs&) {}, [](pt_regs& r) { r.ccr = 0x80000000; }},
        {"cror", xlform(31, 1, 2, 449), [](pt_regs& r) { r.ccr = 0x20000000; }, [](pt_regs& r) { r.ccr = 0x20000001; }},
        {"crorc", xlform(31, 1, 2, 417), [](pt_regs& r) { r.ccr = 0x20000000; }, [](pt_regs& r) { r.ccr = 0x20000000; }},
        {"mcrf", xlform(7 << 2, 1 << 2, 0, 0), [](pt_regs& r) { r.ccr = 0x0a000000; }, [](pt_regs& r) { r.ccr = 0x0a00000a; }},
        {"mfcr", xform(5, 0, 0, 19), [](pt_regs& r) { r.ccr = 0x12345678; }, [](pt_regs& r) { r.gpr[5] = 0x12345678; }},
        {"mfocrf one field", xform(5, 0, 0, 19) | 0x00100000 | (0x20 << 12), [](pt_regs& r) { r.ccr = 0x12345678; },
         [](pt_regs& r) { r.gpr[5] = 0x00300000; }},
        {"mtcrf two fields", xform(5, 0, 0, 144) | (0x81 << 12), [](pt_regs& r) { r.gpr[5] = 0xabcdef12; r.ccr = 0x11111111; },
         [](pt_regs& r) { r.ccr = 0xa1111112; }},
        {"isel RA=0 with the bit set gives 0", xform(5, 0, 7, 0) | (2 << 6) | (15 << 1),
         [](pt_regs& r) { r.ccr = 0x20000000; r.gpr[0] = 9; r.gpr[7] = 8; r.gpr[5] = 1; }, [](pt_regs& r) { r.gpr[5] = 0; }},
        {"isel bit clear picks RB", xform(5, 6, 7, 0) | (2 << 6) | (15 << 1), [](pt_regs& r) { r.gpr[6] = 9; r.gpr[7] = 8; },
         [](pt_regs& r) { r.gpr[5] = 8; }},
        {"tw not taken has no effect", xform(0x10, 6, 7, 4), [](pt_regs& r) { r.gpr[6] = 5; r.gpr[7] = 5; }, [](pt_regs&) {}},
    };
    for (const auto& c : cases)
        run(c);
}

// Conditional branches decrement CTR before they test it, so bdnz with CTR 1 falls through with
// CTR 0, and with CTR 2 it branches with CTR 1. bdzf needs both the decremented CTR to be 0 and
// the CR bit to be clear. A branch that isn't taken expects nothing in its case, because run
// already expects NIP + 4.
TEST(SstepCompute, BranchesAndMoves)
{
    // Link forms store the address of the next instruction, NIP + 4. For blrl the target must be
    // read from LR before LR is overwritten, or the branch would go to NIP + 4. The low two bits
    // of a register target are dropped, so an LR of 0x2003 leads to 0x2000. In 0x48000102 the 2 is
    // the absolute flag and not part of the address, which leaves 0x100. The SPR numbers used are
    // 1 for XER, 8 for LR and 9 for CTR.
    const compute_case cases[] = {
        {"b forward", 0x48000008, [](pt_regs&) {}, [](pt_regs& r) { r.nip = NIP + 8; }},
        {"b backward with link", 0x4bfffff9, [](pt_regs&) {}, [](pt_regs& r) { r.nip = NIP - 8; r.link = NIP + 4; }},
        {"ba absolute", 0x48000102, [](pt_regs&) {}, [](pt_regs& r) { r.nip = 0x100; }},
        {"bdnz with CTR 1 falls through", bform(16, 0, 8), [](pt_regs& r) { r.ctr = 1; }, [](pt_regs& r) { r.ctr = 0; }},
        {"bdnz with CTR 2 branches", bform(16, 0, 8), [](pt_regs& r) { r.ctr = 2; }, [](pt_regs& r) { r.ctr = 1; r.nip = NIP + 8; }},
        {"beq taken", bform(12, 2, -16), [](pt_regs& r) { r.ccr = 0x20000000; }, [](pt_regs& r) { r.nip = NIP - 16; }},
        {"beq not taken", bform(12, 2, -16), [](pt_regs&) {}, [](pt_regs&) {}},
        {"bnel taken sets LR", bform(4, 2, 0x40, 0, 1), [](pt_regs&) {}, [](pt_regs& r) { r.nip = NIP + 0x40; r.link = NIP + 4; }},
        {"bdzf decrements and tests", bform(2, 2, 8), [](pt_regs& r) { r.ctr = 1; }, [](pt_regs& r) { r.ctr = 0; r.nip = NIP + 8; }},
        {"blr", xlform(20, 0, 0, 16), [](pt_regs& r) { r.link = 0x2003; }, [](pt_regs& r) { r.nip = 0x2000; }},
        {"blrl", xlform(20, 0, 0, 16, 1), [](pt_regs& r) { r.link = 0x2000; }, [](pt_regs& r) { r.nip = 0x2000; r.link = NIP + 4; }},
        {"bctr", xlform(20, 0, 0, 528), [](pt_regs& r) { r.ctr = 0x3000; }, [](pt_regs& r) { r.nip = 0x3000; }},
        {"beqlr not taken", xlform(12, 2, 0, 16), [](pt_regs& r) { r.link = 0x2000; }, [](pt_regs&) {}},
        {"mflr", spr_form(339, 5, 8), [](pt_regs& r) { r.link = 0x1234; }, [](pt_regs& r) { r.gpr[5] = 0x1234; }},
        {"mfctr", spr_form(339, 5, 9), [](pt_regs& r) { r.ctr = 0x77; }, [](pt_regs& r) { r.gpr[5] = 0x77; }},
        {"mfxer", spr_form(339, 5, 1), [](pt_regs& r) { r.xer = CA; }, [](pt_regs& r) { r.gpr[5] = CA; }},
        {"mtlr", spr_form(467, 5, 8), [](pt_regs& r) { r.gpr[5] = 0x40; }, [](pt_regs& r) { r.link = 0x40; }},
        {"mtctr", spr_form(467, 5, 9), [](pt_regs& r) { r.gpr[5] = 0x41; }, [](pt_regs& r) { r.ctr = 0x41; }},
        {"mtxer", spr_form(467, 5, 1), [](pt_regs& r) { r.gpr[5] = CA; }, [](pt_regs& r) { r.xer = CA; }},
    };
    for (const auto& c : cases)
        run(c);
}

// Three results are told apart here: 1 for a completed step, 0 for an instruction left to be run
// some other way, and -1 for one that must not be stepped at all, such as a return from interrupt.
TEST(SstepCompute, MachineStateMoves)
{
    pt_regs regs = frame();
    // mtmsr is privileged, so the problem-state bit has to be clear for the step to get as far as
    // the RI check.
    regs.msr = 0x00029002 | 0x80000000;
    regs.gpr[5] = 0x00021000;  // lacks RI
    pt_regs before = regs;
    EXPECT_EQ(-1, orvek::emulate_step(&regs, xform(5, 0, 0, 146)));
    // Comparing the whole frame covers MSR and nip too, so a refused step must not have advanced
    // either of them.
    EXPECT_EQ(0, memcmp(&before, &regs, sizeof regs)) << "mtmsr without RI changed the frame";

    // ME (0x1000) is outside the mask as well and keeps its old value although r5 lacks it. Bit
    // 0x20000 is inside and is cleared, so 0x29002 becomes 0x9002.
    regs.gpr[5] = 0x00008003;  // EE, RI and LE: LE is outside the mask
    EXPECT_EQ(1, orvek::emulate_step(&regs, xform(5, 0, 0, 146)));
    EXPECT_EQ(0x00009002ul | 0x00000000, regs.msr & ~0x80000000ul) << std::hex << regs.msr;
    EXPECT_EQ(NIP + 4, regs.nip);

    // mfmsr passes on only part of the register: 0xffffbfff comes back as 0x87c0bfff, with a group
    // of upper bits reading as 0.
    regs.msr = 0xffffbfff;  // everything but problem state
    EXPECT_EQ(1, orvek::emulate_step(&regs, xform(7, 0, 0, 83)));
    EXPECT_EQ(0x87c0bffful, regs.gpr[7]);

    regs = frame();
    EXPECT_EQ(-1, orvek::emulate_step(&regs, 0x44000002)) << "sc";
    // The return instructions are tried in supervisor state, so the refusal isn't due to a lack of
    // privilege.
    regs.msr = 0x00029002;
    EXPECT_EQ(-1, orvek::emulate_step(&regs, xlform(0, 0, 0, 18))) << "rfi class";
    EXPECT_EQ(-1, orvek::emulate_step(&regs, 0x4c000064)) << "rfi";
    regs = frame();
    // The TO field of 31 makes this trap unconditional, so it is taken, unlike the tw case in the
    // table above. A taken trap is not emulated.
    EXPECT_EQ(0, orvek::emulate_step(&regs, dform(3, 31, 0, 0))) << "trap";
    EXPECT_EQ(0, orvek::emulate_step(&regs, xform(5, 3, 4, 778))) << "addo";
    // PVR is outside what emulate_step handles, while emulate_instruction does emulate this read
    // for user code.
    EXPECT_EQ(0, orvek::emulate_step(&regs, spr_form(339, 5, 287))) << "mfspr PVR";
    EXPECT_EQ(NIP, regs.nip);
}

}  // namespace

namespace {

// Operations that are no complete register update are refused with a
// warning and leave the frame alone.
TEST(SstepCompute, UpdateRegsRefusesOtherOperations)
{
    // One word reads a special register that isn't emulated here, the other is a load that needs
    // memory as well as registers.
    for (orvek::u32 word : {sstep_test::spr_form(339, 5, 287), sstep_test::dform(32, 5, 3, 0)}) {
        orvek::pt_regs regs{};
        regs.nip = 0x1000;
        orvek::decoded_op op;
        orvek::analyse_instr(&op, &regs, word);
        // The copy is taken after decoding, so the comparison below covers emulate_update_regs
        // alone.
        orvek::pt_regs before = regs;
        orvek::emulate_update_regs(&regs, &op);
        EXPECT_EQ(0, memcmp(&before, &regs, sizeof regs)) << std::hex << word;
    }
}

}  // namespace
