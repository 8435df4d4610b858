// Branch encoding and decoding for the text patching.
#include <gtest/gtest.h>

#include <orvek/arch/code_patching.h>

#include <cstdint>

namespace {

using orvek::u32;

unsigned long addr_of(const u32* p) { return reinterpret_cast<unsigned long>(p); }

TEST(Branch, ConditionalBranchKeepsBoBiAndOffset)
{
    u32 text[8] = {};
    u32 insn = 0;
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
    EXPECT_EQ(0, orvek::create_branch(&insn, &site, a + 0x1fffffc, 0));
    EXPECT_EQ(0x49fffffcu, insn);
    EXPECT_EQ(1, orvek::create_branch(&insn, &site, a + 0x2000000, 0)) << "32 MB away";
    EXPECT_EQ(0, orvek::create_branch(&insn, &site, a - 0x2000000, orvek::BRANCH_SET_LINK));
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
    EXPECT_EQ(0x10ul, orvek::branch_target(&text[7]));
    text[0] = orvek::PPC_RAW_NOP;
    EXPECT_EQ(0ul, orvek::branch_target(&text[0]));
}

TEST(Branch, RelativeBranches)
{
    EXPECT_TRUE(orvek::instr_is_relative_branch(0x48000010));
    EXPECT_TRUE(orvek::instr_is_relative_branch(0x40820010));
    EXPECT_FALSE(orvek::instr_is_relative_branch(0x48000012));
    EXPECT_FALSE(orvek::instr_is_relative_branch(orvek::PPC_RAW_NOP));
}

}  // namespace
