// Branch encoding and decoding for the text patching.
#include <gtest/gtest.h>

#include <orvek/arch/code_patching.h>

#include <cerrno>
#include <cstdint>

namespace {

using orvek::u32;

// The branch functions take targets as integers, while the instruction's own place is passed as a
// pointer.
unsigned long addr_of(const u32* p) { return reinterpret_cast<unsigned long>(p); }

TEST(Branch, ConditionalBranchKeepsBoBiAndOffset)
{
    u32 text[8] = {};
    u32 insn = 0;
    // Four words are 16 bytes, which go into the low half: 0x40820000 | 0x10. For the way back,
    // -16 in that field is 0xfff0.
    ASSERT_EQ(0, orvek::create_cond_branch(&insn, &text[0], addr_of(&text[4]), orvek::BRANCH_IF_NOT_EQUAL_CR0));
    EXPECT_EQ(0x40820010u, insn) << "bne +16";
    ASSERT_EQ(0, orvek::create_cond_branch(&insn, &text[4], addr_of(&text[0]), orvek::BRANCH_IF_NOT_EQUAL_CR0));
    EXPECT_EQ(0x4082fff0u, insn) << "bne -16";
}

TEST(Branch, ConditionalBranchRange)
{
    u32 site = 0;
    u32 insn = 0;
    unsigned long a = addr_of(&site);
    struct {
        long offset;
        // The displacement is a signed 16-bit value in steps of 4, so it reaches from -0x8000 to
        // 0x7ffc. An offset of 2 is in range but not a multiple of 4. Failure is reported as 1,
        // not as an errno value.
        int result;
    } cases[] = {{0x7ffc, 0}, {0x8000, 1}, {-0x8000, 0}, {-0x8004, 1}, {2, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.result, orvek::create_cond_branch(&insn, &site, a + c.offset, 0)) << c.offset;
}

TEST(Branch, UnconditionalBranchRange)
{
    u32 site = 0;
    u32 insn = 0;
    unsigned long a = addr_of(&site);
    // The signed 26-bit displacement ends at 0x1fffffc, and 0x48000000 | 0x1fffffc = 0x49fffffc.
    EXPECT_EQ(0, orvek::create_branch(&insn, &site, a + 0x1fffffc, 0));
    EXPECT_EQ(0x49fffffcu, insn);
    EXPECT_EQ(1, orvek::create_branch(&insn, &site, a + 0x2000000, 0)) << "32 MB away";
    EXPECT_EQ(0, orvek::create_branch(&insn, &site, a - 0x2000000, orvek::BRANCH_SET_LINK));
    // -0x2000000 leaves only the field's sign bit, 0x02000000, and the link flag adds 1.
    EXPECT_EQ(0x4a000001u, insn);
}

TEST(Branch, TargetsOfEachKind)
{
    u32 text[8] = {};
    text[4] = 0x48000010;  // b +16
    text[5] = 0x4bfffff0;  // b -16
    text[6] = 0x4082fff0;  // bne -16
    text[7] = 0x48000012;  // ba 0x10
    EXPECT_EQ(addr_of(&text[4]) + 16, orvek::branch_target(&text[4]));
    EXPECT_EQ(addr_of(&text[5]) - 16, orvek::branch_target(&text[5]));
    EXPECT_EQ(addr_of(&text[6]) - 16, orvek::branch_target(&text[6]));
    // Bit 0x2 marks the address as absolute, so the place of the instruction is not added.
    EXPECT_EQ(0x10ul, orvek::branch_target(&text[7]));
    text[0] = orvek::PPC_RAW_NOP;
    // Zero is the answer for an instruction that is not a branch.
    EXPECT_EQ(0ul, orvek::branch_target(&text[0]));
}

TEST(Branch, RelativeBranches)
{
    EXPECT_TRUE(orvek::instr_is_relative_branch(0x48000010));
    EXPECT_TRUE(orvek::instr_is_relative_branch(0x40820010));
    // The same branch as the first one but with the absolute bit 0x2 set.
    EXPECT_FALSE(orvek::instr_is_relative_branch(0x48000012));
    EXPECT_FALSE(orvek::instr_is_relative_branch(orvek::PPC_RAW_NOP));
}

}  // namespace

namespace {

TEST(Branch, PatchBranchAtTheLimitsOfItsRange)
{
    static u32 site;
    unsigned long a = addr_of(&site);
    // Unlike create_branch, which returns 1, patch_branch reports a target out of reach as
    // -ERANGE. It writes the instruction into `site` itself, so each success is checked there.
    EXPECT_EQ(-ERANGE, orvek::patch_branch(&site, a + 0x2000000, 0)) << "32 MB ahead";
    EXPECT_EQ(0, orvek::patch_branch(&site, a + 0x1fffffc, 0)) << "32 MB - 4 ahead";
    EXPECT_EQ(0x49fffffcu, site);
    EXPECT_EQ(0, orvek::patch_branch(&site, a - 0x2000000, 0)) << "32 MB back";
    EXPECT_EQ(0x4a000000u, site);
    EXPECT_EQ(-ERANGE, orvek::patch_branch(&site, a - 0x2000004, 0));
    EXPECT_EQ(-ERANGE, orvek::patch_branch(&site, a + 6, 0)) << "misaligned";
    // An absolute target is not measured from `site`: 0x48000000 | 0x100 | 0x2 for absolute | 0x1
    // for link gives 0x48000103.
    EXPECT_EQ(0, orvek::patch_branch(&site, 0x100, orvek::BRANCH_ABSOLUTE | orvek::BRANCH_SET_LINK));
    EXPECT_EQ(0x48000103u, site) << "bla 0x100";
}

TEST(Branch, TargetsAtTheEdgesOfTheDisplacement)
{
    // One step past the largest forward value sets the field's sign bit, so decoding must
    // sign-extend: 0x2000000 reads as -0x2000000 here, and 0x8000 as -0x8000 in the conditional
    // form.
    u32 text[2] = {0x49fffffc, 0x4a000000};  // b +0x1fffffc, b -0x2000000
    EXPECT_EQ(addr_of(&text[0]) + 0x1fffffc, orvek::branch_target(&text[0]));
    EXPECT_EQ(addr_of(&text[1]) - 0x2000000, orvek::branch_target(&text[1]));
    u32 cond[2] = {0x40827ffc, 0x40828000};  // bne +0x7ffc, bne -0x8000
    EXPECT_EQ(addr_of(&cond[0]) + 0x7ffc, orvek::branch_target(&cond[0]));
    EXPECT_EQ(addr_of(&cond[1]) - 0x8000, orvek::branch_target(&cond[1]));
}

TEST(Branch, TranslateKeepsTheAbsoluteTargetAndKind)
{
    static u32 text[64];
    // A value no case expects, so a call that fails to store its result is noticed.
    u32 insn = 0xdeadbeef;
    text[10] = 0x48000041;  // bl +0x40
    // The target is byte 40 + 64 = 104 of the buffer; seen from text[2] at byte 8 that is 96, or
    // 0x60. The link bit is carried over.
    ASSERT_EQ(0, orvek::translate_branch(&insn, &text[2], &text[10]));
    EXPECT_EQ(0x48000061u, insn) << "bl +0x60 from 32 bytes earlier";
    EXPECT_EQ(addr_of(&text[10]) + 0x40, addr_of(&text[2]) + 0x60);

    text[20] = 0x4182fff0;  // beq -16
    // The target is byte 80 - 16 = 64, which is 56 back from text[30] at byte 120; -56 in the
    // 16-bit field is 0xffc8.
    ASSERT_EQ(0, orvek::translate_branch(&insn, &text[30], &text[20]));
    EXPECT_EQ(0x4182ffc8u, insn) << "beq -56 from 40 bytes further on";

    // Absolute branches translate to themselves.
    text[0] = 0x48000012;
    ASSERT_EQ(0, orvek::translate_branch(&insn, &text[40], &text[0]));
    EXPECT_EQ(0x48000012u, insn);

    // A conditional branch moved out of reach is refused and zeroed.
    text[1] = 0x40827ffc;  // bne +0x7ffc
    insn = 0xdeadbeef;
    // The target is 4 + 0x7ffc = 0x8000 bytes from text[0], one step beyond the 0x7ffc limit.
    EXPECT_EQ(1, orvek::translate_branch(&insn, &text[0], &text[1]));
    EXPECT_EQ(0u, insn);
    // Not a branch at all.
    text[3] = orvek::PPC_RAW_NOP;
    EXPECT_EQ(1, orvek::translate_branch(&insn, &text[4], &text[3]));
}

}  // namespace
