// The alignment fix-up and the program-check emulation of user
// instructions, against the memory model.
#include <gtest/gtest.h>

#include <orvek/arch/sstep.h>
#include <orvek/sched.h>
#include <orvek/traps.h>

#include <cerrno>

#include "encode.h"
#include "memory_model.h"

namespace {

using namespace sstep_test;
using orvek::pt_regs;
using orvek::u32;

// One 0x200-byte mapping holds both: the instruction word sits at its start, the operands in its
// second half, which ends at DATA + 0x100.
constexpr unsigned long TEXT = 0x10000000;
constexpr unsigned long DATA = 0x10000100;

// SPE vector load/store words: opcode 4, rD, rA, and the extended opcode
// 0x301 + 2 * table index (the non-indexed forms).
constexpr u32 spe(unsigned index, unsigned rd) { return 4u << 26 | rd << 21 | 3u << 16 | (0x301 + 2 * index); }

// Each test puts an instruction word where nip points, sets up the frame, calls fix_alignment or
// emulate_instruction and checks the return code, registers and memory. Neither call advances nip,
// so a test can replace the word and go on with the same frame.
class Emulation : public ::testing::Test {
protected:
    // The table loops also call this by hand, because their cases need fresh memory: evstwhe
    // expects 0 at DATA + 9, a byte that evstdh just before it has filled.
    void SetUp() override
    {
        mem.map(TEXT, 0x200);
        regs = pt_regs{};
        regs.msr = orvek::MSR_USER;
        regs.nip = TEXT;
        regs.gpr[3] = DATA;
        // The upper halves of the SPE registers live in the thread and not in the frame, so
        // resetting regs doesn't clear them.
        spe_high = orvek::current->thread.spe_high;
        for (int i = 0; i < 32; ++i)
            spe_high[i] = 0;
    }
    void text(u32 word) { mem.put32(TEXT, word); }
    pt_regs regs;
    unsigned long* spe_high;
};

TEST_F(Emulation, AlignmentPerformsMisalignedIntegerAccesses)
{
    // dar is still 0 here, so the address has to come from the instruction: r3 + 2 = DATA + 2,
    // which is not word aligned.
    mem.put32(DATA + 2, 0xfeedface);
    text(dform(32, 5, 3, 2));  // lwz r5,2(r3)
    EXPECT_EQ(1, orvek::fix_alignment(&regs));
    EXPECT_EQ(0xfeedfaceul, regs.gpr[5]);
    EXPECT_EQ(TEXT, regs.nip) << "the caller advances nip";

    // The update form must also write the effective address, DATA + 7, back to r3.
    regs.gpr[6] = 0x01020304;
    text(dform(37, 6, 3, 7));  // stwu r6,7(r3)
    EXPECT_EQ(1, orvek::fix_alignment(&regs));
    EXPECT_EQ(0x01020304u, mem.get32(DATA + 7));
    EXPECT_EQ(DATA + 7, regs.gpr[3]);
}

TEST_F(Emulation, AlignmentReadsLittleEndianInstructions)
{
    // MSR_LE affects the instruction fetch here: the swapped word still decodes as lwz. The
    // operand isn't swapped and reaches r5 as put32 stored it.
    mem.put32(DATA + 1, 0x11223344);
    text(__builtin_bswap32(dform(32, 5, 3, 1)));
    regs.msr |= orvek::MSR_LE;
    EXPECT_EQ(1, orvek::fix_alignment(&regs));
    EXPECT_EQ(0x11223344ul, regs.gpr[5]);
}

TEST_F(Emulation, AlignmentResults)
{
    struct {
        const char* name;
        u32 word;
        int want;
    } cases[] = {
        {"lwarx is refused", xform(5, 3, 4, 20), -EIO},
        {"stwcx. is refused", xform(5, 3, 4, 150, 1), -EIO},
        {"the dcbz-class pattern is refused", 0x7c00060c, -EIO},
        {"a compute instruction is not an access", xform(5, 3, 4, 266), -EINVAL},
        {"an unknown instruction", xform(5, 3, 4, 778), -EINVAL},
        {"an access fault", dform(32, 5, 0, 0x7001), -EFAULT},
        {"a user access beyond the user end", dform(32, 5, 4, -2), -EFAULT},
        {"dcbz", xform(0, 3, 0, 1014), 1},
    };
    for (const auto& c : cases) {
        SetUp();
        // This must follow SetUp, which zeroes the frame. A displacement of -2 gives 0xbffffffe,
        // so a four-byte load crosses the user end at 0xc0000000. For lwarx and stwcx. the sum r3
        // + r4 is 0xd0000100, also out of range, so their -EIO shows that the refusal comes before
        // the range check.
        regs.gpr[4] = 0xc0000000;
        text(c.word);
        EXPECT_EQ(c.want, orvek::fix_alignment(&regs)) << c.name;
    }
    SetUp();
    regs.nip = 0x30000000;
    EXPECT_EQ(-EFAULT, orvek::fix_alignment(&regs)) << "an unreadable instruction";
}

TEST_F(Emulation, SpeLoads)
{
    // The first halfword, 0x8001, has its sign bit set and the second, 0x7f02, does not. That
    // separates the signed forms from the unsigned ones: evlwhos gives 0xffff8001 and 0x7f02,
    // evlwhou gives 0x8001 and 0x7f02.
    const std::uint8_t data[8] = {0x80, 0x01, 0x7f, 0x02, 0x11, 0x22, 0x33, 0x44};
    struct {
        const char* name;
        unsigned index;
        unsigned long upper, lower;
    } cases[] = {
        {"evldd", 0, 0x80017f02, 0x11223344},
        {"evldw", 1, 0x80017f02, 0x11223344},
        {"evldh", 2, 0x80017f02, 0x11223344},
        {"evlhhesplat", 4, 0x80010000, 0x80010000},
        {"evlhhousplat", 6, 0x8001, 0x8001},
        {"evlhhossplat", 7, 0xffff8001, 0xffff8001},
        {"evlwhe", 8, 0x80010000, 0x7f020000},
        {"evlwhou", 10, 0x8001, 0x7f02},
        {"evlwhos", 11, 0xffff8001, 0x7f02},
        {"evlwwsplat", 12, 0x80017f02, 0x80017f02},
        {"evlwhsplat", 14, 0x80018001, 0x7f027f02},
    };
    for (const auto& c : cases) {
        SetUp();
        for (int i = 0; i < 8; ++i)
            mem.at(DATA + 3 + i) = data[i];
        // SPE accesses take their address from dar. The word names r3, which holds DATA, so using
        // the register would read three bytes too low.
        regs.dar = DATA + 3;
        text(spe(c.index, 9));
        EXPECT_EQ(1, orvek::fix_alignment(&regs)) << c.name;
        EXPECT_EQ(c.upper, spe_high[9]) << c.name;
        EXPECT_EQ(c.lower, regs.gpr[9]) << c.name;
        // The count must start again at 0 with every SetUp, or the second case would see 2.
        EXPECT_EQ(1, mem.spe_flushes) << c.name;
    }
}

TEST_F(Emulation, SpeStores)
{
    struct {
        const char* name;
        unsigned index;
        unsigned len;
        std::uint8_t want[8];
    } cases[] = {
        {"evstdd", 16, 8, {0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0xb4}},
        {"evstdw", 17, 8, {0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0xb4}},
        {"evstdh", 18, 8, {0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0xb4}},
        {"evstwhe", 24, 4, {0xa1, 0xa2, 0xb1, 0xb2}},
        {"evstwho", 26, 4, {0xa3, 0xa4, 0xb3, 0xb4}},
        {"evstwwe", 28, 4, {0xa1, 0xa2, 0xa3, 0xa4}},
        {"evstwwo", 30, 4, {0xb1, 0xb2, 0xb3, 0xb4}},
    };
    for (const auto& c : cases) {
        SetUp();
        // Each byte value tells which half and position it came from, so a wrong selection shows
        // at once: evstwhe takes the upper halfword of each word and stores a1 a2 b1 b2.
        spe_high[12] = 0xa1a2a3a4;
        regs.gpr[12] = 0xb1b2b3b4;
        regs.dar = DATA + 5;
        text(spe(c.index, 12));
        EXPECT_EQ(1, orvek::fix_alignment(&regs)) << c.name;
        for (unsigned i = 0; i < c.len; ++i)
            EXPECT_EQ(c.want[i], mem.at(DATA + 5 + i)) << c.name << " byte " << i;
        EXPECT_EQ(0, mem.at(DATA + 5 + c.len)) << c.name << " wrote past its length";
    }
}

TEST_F(Emulation, SpeRefusals)
{
    text(spe(0, 9));
    mem.map(TEXT, 0x200);
    mem.put32(TEXT, spe(0, 9));
    // The operand starts at 0xbffffff9, so only its eighth byte, at 0xc0000000, is out of range.
    regs.dar = 0xc0000000 - 7;
    EXPECT_EQ(-EFAULT, orvek::fix_alignment(&regs)) << "evldd ending past the user end";
    regs.dar = DATA;
    // dar is valid here, so -EINVAL can only come from the table entry.
    text(spe(3, 9));
    EXPECT_EQ(-EINVAL, orvek::fix_alignment(&regs)) << "an entry without a length";
    // The range check passes, but only two of the eight bytes are mapped.
    regs.dar = TEXT + 0x1fe;
    text(spe(0, 9));
    EXPECT_EQ(-EFAULT, orvek::fix_alignment(&regs)) << "an unreadable operand";
    // This MSR value has the problem-state bit clear. The result is 0 rather than an error code,
    // which tells the caller that nothing was done.
    regs.msr = 0x00029002;
    regs.dar = DATA;
    EXPECT_EQ(0, orvek::fix_alignment(&regs)) << "SPE accesses from the kernel are not handled";
}

TEST_F(Emulation, ProgramCheckEmulatesTheMissingInstructions)
{
    text(0x7c1f42a6);  // mfspr r0, PVR
    EXPECT_EQ(0, orvek::emulate_instruction(&regs));
    EXPECT_EQ(0x80210022ul, regs.gpr[0]);
    text(0x7c1f42a6 | 7 << 21);
    EXPECT_EQ(0, orvek::emulate_instruction(&regs));
    EXPECT_EQ(0x80210022ul, regs.gpr[7]);

    text(xform(0, 3, 4, 758));  // dcba
    EXPECT_EQ(0, orvek::emulate_instruction(&regs));

    // The top XER nibble, 0xa, replaces CR field 2 (the 3 in 0x12345678) and is then cleared in
    // XER, while the low bits 0x7f stay.
    regs.xer = 0xa000007f;
    regs.ccr = 0x12345678;
    text(0x7d000400);  // mcrxr cr2
    EXPECT_EQ(0, orvek::emulate_instruction(&regs));
    EXPECT_EQ(0x12a45678ul, regs.ccr);
    EXPECT_EQ(0x0000007ful, regs.xer);

    regs.gpr[6] = 0x0103ff00;
    text(xform(6, 5, 0, 122));  // popcntb r5,r6
    EXPECT_EQ(0, orvek::emulate_instruction(&regs));
    EXPECT_EQ(0x01020800ul, regs.gpr[5]);

    // CR bit 2 is set, so isel picks RA. A result of 9 would mean r0 was read, and 8 would mean RB
    // was picked.
    regs.ccr = 0x20000000;
    regs.gpr[0] = 9;
    regs.gpr[8] = 8;
    text(xform(5, 0, 8, 0) | 2 << 6 | 15 << 1);  // isel r5,0,r8,2
    EXPECT_EQ(0, orvek::emulate_instruction(&regs));
    EXPECT_EQ(0ul, regs.gpr[5]) << "RA = 0 reads as 0";

    text(xform(0, 0, 0, 598));  // sync
    EXPECT_EQ(0, orvek::emulate_instruction(&regs));
    EXPECT_EQ(1, mem.barriers);
    EXPECT_EQ(TEXT, regs.nip) << "the caller advances nip";
}

TEST_F(Emulation, ProgramCheckStringInstructions)
{
    for (unsigned i = 0; i < 32; ++i)
        mem.at(DATA + i) = std::uint8_t(0xc0 + i);
    regs.gpr[31] = 0x5555;
    // A count field of 0 means 32 bytes, which fill r30, r31 and r0 to r5. The base register r3 is
    // overwritten on the way, so it is set again below.
    text(xform(30, 3, 0, 597));  // lswi r30,r3,32
    EXPECT_EQ(0, orvek::emulate_instruction(&regs));
    EXPECT_EQ(0xc0c1c2c3ul, regs.gpr[30]);
    EXPECT_EQ(0xc4c5c6c7ul, regs.gpr[31]);
    EXPECT_EQ(0xc8c9cacbul, regs.gpr[0]) << "wraps from r31 to r0";
    EXPECT_EQ(0xdcdddedful, regs.gpr[5]) << "the eighth register";

    regs.gpr[3] = DATA;
    regs.gpr[4] = 2;
    // lswx takes its byte count from XER. Five bytes from DATA + 2 fill r9 and leave one byte,
    // 0xc6, at the top of r10 with zeros below it.
    regs.xer = 5;
    text(xform(9, 3, 4, 533));  // lswx r9,r3,r4
    EXPECT_EQ(0, orvek::emulate_instruction(&regs));
    EXPECT_EQ(0xc2c3c4c5ul, regs.gpr[9]);
    EXPECT_EQ(0xc6000000ul, regs.gpr[10]) << "the first byte replaces the whole register";

    regs.xer = 0;
    regs.gpr[9] = 1;
    EXPECT_EQ(0, orvek::emulate_instruction(&regs)) << "a zero count";
    EXPECT_EQ(1ul, regs.gpr[9]);

    // Six bytes are all of r12 and the top two of r13, so DATA + 6 must keep its earlier 0xc6.
    regs.gpr[12] = 0x11223344;
    regs.gpr[13] = 0x55667788;
    text(xform(12, 3, 6, 725));  // stswi r12,r3,6
    EXPECT_EQ(0, orvek::emulate_instruction(&regs));
    EXPECT_EQ(0x11223344u, mem.get32(DATA));
    EXPECT_EQ(0x55, mem.at(DATA + 4));
    EXPECT_EQ(0x66, mem.at(DATA + 5));
    EXPECT_EQ(0xc6, mem.at(DATA + 6));

    // The count is nonzero and the address valid, so the refusals come from the target register
    // overlapping an address register.
    regs.xer = 4;
    text(xform(3, 3, 4, 533));  // lswx with rT = rA
    EXPECT_EQ(-EINVAL, orvek::emulate_instruction(&regs));
    text(xform(4, 3, 4, 533));  // rT = rB
    EXPECT_EQ(-EINVAL, orvek::emulate_instruction(&regs));

    regs.gpr[3] = 0xbffffffe;
    text(xform(5, 3, 4, 597));  // lswi r5,r3,4 crossing the user end
    EXPECT_EQ(-EFAULT, orvek::emulate_instruction(&regs));
    // This address is below the user end, so the failure comes from the store itself and not from
    // the range check.
    regs.gpr[3] = 0x30000000;
    text(xform(12, 3, 4, 725));
    EXPECT_EQ(-EFAULT, orvek::emulate_instruction(&regs)) << "an unmapped destination";
}

TEST_F(Emulation, ProgramCheckRefusals)
{
    text(xform(5, 3, 4, 266));  // add: the core has it
    EXPECT_EQ(-EINVAL, orvek::emulate_instruction(&regs));
    // Four bytes from here would end past 0xc0000000; 0xbffffffc is the last nip that fits.
    regs.nip = 0xbffffffd;
    EXPECT_EQ(-EFAULT, orvek::emulate_instruction(&regs)) << "nip above the last user word";
    regs.nip = 0x30000000;
    EXPECT_EQ(-EFAULT, orvek::emulate_instruction(&regs)) << "an unreadable instruction";
    // The same mfspr word succeeds in user state, so the MSR alone causes this refusal.
    regs.nip = TEXT;
    text(0x7c1f42a6);
    regs.msr = 0x00029002;
    EXPECT_EQ(-EINVAL, orvek::emulate_instruction(&regs)) << "only user instructions are emulated";
}

}  // namespace
