// Loads and stores through emulate_step and emulate_loadstore against the
// memory model: every width, update and indexed forms, byte reversal,
// multiple and string forms, reservations, dcbz and faults.
#include <gtest/gtest.h>

#include <orvek/arch/sstep.h>

#include <cerrno>
#include <vector>

#include "encode.h"
#include "memory_model.h"

namespace {

using namespace sstep_test;
using orvek::pt_regs;
using orvek::u32;

constexpr unsigned long BUF = 0x20000000;

// Each byte of the window holds its own offset, so an expected value can be read off the address:
// the big-endian word at offset 0x10 is 0x10111213. Tests that need the return code of a failure
// call emulate_loadstore or emulate_dcbz directly, since step gives 0 for a fault.
class SstepMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        mem.map(BUF, 256);
        for (unsigned i = 0; i < 256; ++i)
            mem.bytes[i] = std::uint8_t(i);
        regs = pt_regs{};
        regs.msr = orvek::MSR_USER;
        regs.nip = NIP;
        regs.gpr[3] = BUF;
    }
    int step(u32 word) { return orvek::emulate_step(&regs, word); }
    pt_regs regs;
};

TEST_F(SstepMemory, LoadsOfEveryWidthAlignedAndNot)
{
    struct {
        const char* name;
        u32 word;
        unsigned long want;
    } cases[] = {
        {"lbz", dform(34, 5, 3, 0x81), 0x81},
        {"lhz aligned", dform(40, 5, 3, 0x80), 0x8081},
        {"lhz odd", dform(40, 5, 3, 0x81), 0x8182},
        {"lha negative", dform(42, 5, 3, 0x80), 0xffff8081},
        {"lha positive odd", dform(42, 5, 3, 0x11), 0x1112},
        {"lwz aligned", dform(32, 5, 3, 0x10), 0x10111213},
        {"lwz 1 mod 4", dform(32, 5, 3, 0x11), 0x11121314},
        {"lwz 2 mod 4", dform(32, 5, 3, 0x12), 0x12131415},
        {"lwz 3 mod 4", dform(32, 5, 3, 0x13), 0x13141516},
        {"lwbrx", xform(5, 3, 4, 534), 0x13121110},
        {"lhbrx", xform(5, 3, 4, 790), 0x1110},
    };
    for (const auto& c : cases) {
        // Each row needs a fresh frame because step moves nip and fills r5. The reset also clears
        // r4, so the index for the byte-reversed rows has to be set after it.
        SetUp();
        regs.gpr[4] = 0x10;
        ASSERT_EQ(1, step(c.word)) << c.name;
        EXPECT_EQ(c.want, regs.gpr[5]) << c.name;
        EXPECT_EQ(NIP + 4, regs.nip) << c.name;
        EXPECT_EQ(BUF, regs.gpr[3]) << c.name << " changed RA";
    }
}

TEST_F(SstepMemory, MisalignedWordMatchesAlignedValueInNaturalPieces)
{
    mem.put32(BUF + 0x40, 0xdeadbeef);
    mem.put32(BUF + 0x22, 0xdeadbeef);
    ASSERT_EQ(1, step(dform(32, 5, 3, 0x40)));
    // Drops the entries of the aligned load, so that the log below holds just the pieces of the
    // misaligned one.
    mem.access_sizes.clear();
    ASSERT_EQ(1, step(dform(32, 6, 3, 0x22)));
    EXPECT_EQ(regs.gpr[5], regs.gpr[6]);
    EXPECT_EQ((std::vector<unsigned>{2, 2}), mem.access_sizes);
    mem.access_sizes.clear();
    ASSERT_EQ(1, step(dform(32, 6, 3, 0x23)));
    // From offset 0x23 the pieces are a byte at 0x23, a halfword at 0x24 and a byte at 0x26, each
    // aligned to its own size.
    EXPECT_EQ((std::vector<unsigned>{1, 2, 1}), mem.access_sizes);
}

TEST_F(SstepMemory, HalfwordLoadsSignAndByteOrder)
{
    mem.at(BUF + 0x30) = 0x80;
    mem.at(BUF + 0x31) = 0x00;
    ASSERT_EQ(1, step(dform(42, 5, 3, 0x30)));
    // The sign bit of the halfword 0x8000 is copied into the upper 16 bits.
    EXPECT_EQ(0xffff8000ul, regs.gpr[5]);
    mem.at(BUF + 0x30) = 0x34;
    mem.at(BUF + 0x31) = 0x12;
    regs.gpr[4] = 0x30;
    ASSERT_EQ(1, step(xform(6, 3, 4, 790)));
    EXPECT_EQ(0x1234ul, regs.gpr[6]);
}

TEST_F(SstepMemory, StoresOfEveryWidth)
{
    regs.gpr[5] = 0xa1b2c3d4;
    regs.gpr[4] = 0x60;
    ASSERT_EQ(1, step(dform(38, 5, 3, 0x50)));  // stb
    EXPECT_EQ(0xd4, mem.at(BUF + 0x50));
    ASSERT_EQ(1, step(dform(44, 5, 3, 0x53)));  // sth odd
    // sth stores the low half of r5, 0xc3d4, high byte first across offsets 0x53 and 0x54.
    EXPECT_EQ(0xc3, mem.at(BUF + 0x53));
    EXPECT_EQ(0xd4, mem.at(BUF + 0x54));
    ASSERT_EQ(1, step(dform(36, 5, 3, 0x55)));  // stw 1 mod 4
    EXPECT_EQ(0xa1b2c3d4u, mem.get32(BUF + 0x55));
    ASSERT_EQ(1, step(xform(5, 3, 4, 662)));  // stwbrx
    EXPECT_EQ(0xd4c3b2a1u, mem.get32(BUF + 0x60));
    ASSERT_EQ(1, step(xform(5, 3, 4, 918)));  // sthbrx
    EXPECT_EQ(0xd4, mem.at(BUF + 0x60));
    EXPECT_EQ(0xc3, mem.at(BUF + 0x61));
    // 0xb2 was left here by the stwbrx above, which wrote d4 c3 b2 a1 from offset 0x60.
    EXPECT_EQ(0xb2, mem.at(BUF + 0x62)) << "sthbrx wrote past two bytes";
    // Five emulated instructions at 4 bytes each.
    EXPECT_EQ(NIP + 20, regs.nip);
}

TEST_F(SstepMemory, UpdateFormsSetRaAfterTheAccess)
{
    regs.gpr[5] = 0x11223344;
    ASSERT_EQ(1, step(dform(37, 5, 3, 8)));  // stwu
    EXPECT_EQ(0x11223344u, mem.get32(BUF + 8));
    EXPECT_EQ(BUF + 8, regs.gpr[3]);

    regs.gpr[4] = 4;
    // The base is the r3 that stwu has just updated, so the address is BUF + 8 + 4. The lhzu and
    // stbu further down continue the same chain from BUF + 12.
    ASSERT_EQ(1, step(xform(6, 3, 4, 55)));  // lwzux
    EXPECT_EQ(mem.get32(BUF + 12), regs.gpr[6]);
    EXPECT_EQ(BUF + 12, regs.gpr[3]);

    // stwu r1,-16(r1): the old value is stored, then r1 moves.
    regs.gpr[1] = BUF + 0x80;
    ASSERT_EQ(1, step(dform(37, 1, 1, -16)));
    // The source and the base are the same register, so the order matters: updating r1 first would
    // store BUF + 0x70 here.
    EXPECT_EQ(u32(BUF + 0x80), mem.get32(BUF + 0x70));
    EXPECT_EQ(BUF + 0x70, regs.gpr[1]);

    ASSERT_EQ(1, step(dform(41, 7, 3, 2)));  // lhzu
    EXPECT_EQ(BUF + 14, regs.gpr[3]);
    ASSERT_EQ(1, step(dform(39, 7, 3, 1)));  // stbu
    EXPECT_EQ(BUF + 15, regs.gpr[3]);
}

TEST_F(SstepMemory, NonUpdateFormWithRaZeroUsesZeroBase)
{
    mem.map(0x100, 64);
    // A trap for code that takes r0 as the base: 0x104 + 0x40 is 0x144, past the window's end at
    // 0x140, so both the store and the load would fault.
    regs.gpr[0] = 0x40;
    regs.gpr[5] = 0xcafef00d;
    ASSERT_EQ(1, step(dform(36, 5, 0, 0x104)));  // stw r5,0x104(0)
    EXPECT_EQ(0xcafef00du, mem.get32(0x104));
    regs.gpr[4] = 0x104;
    ASSERT_EQ(1, step(xform(6, 0, 4, 23)));  // lwzx r6,0,r4
    EXPECT_EQ(0xcafef00dul, regs.gpr[6]);
}

TEST_F(SstepMemory, LoadAndStoreMultiple)
{
    ASSERT_EQ(1, step(dform(46, 29, 3, 0x21)));  // lmw r29, misaligned
    EXPECT_EQ(0x21222324ul, regs.gpr[29]);
    EXPECT_EQ(0x25262728ul, regs.gpr[30]);
    EXPECT_EQ(0x292a2b2cul, regs.gpr[31]);
    EXPECT_EQ(BUF, regs.gpr[3]);

    regs.gpr[30] = 0xaabbccdd;
    regs.gpr[31] = 0x11223344;
    ASSERT_EQ(1, step(dform(47, 30, 3, 0x80)));  // stmw r30
    EXPECT_EQ(0xaabbccddu, mem.get32(BUF + 0x80));
    EXPECT_EQ(0x11223344u, mem.get32(BUF + 0x84));
    // The two registers fill offsets 0x80 to 0x87; this next byte must keep its initial pattern.
    EXPECT_EQ(0x88, mem.at(BUF + 0x88));
}

TEST_F(SstepMemory, StringFormsWrapAndLeftJustify)
{
    regs.gpr[3] = BUF + 0x40;
    // 11 bytes take two full registers and three bytes of a third. After r31 the register number
    // wraps to r0, whose unused low byte is cleared.
    ASSERT_EQ(1, step(xform(30, 3, 11, 597)));  // lswi r30,r3,11
    EXPECT_EQ(0x40414243ul, regs.gpr[30]);
    EXPECT_EQ(0x44454647ul, regs.gpr[31]);
    EXPECT_EQ(0x48494a00ul, regs.gpr[0]) << "the last partial word is left-justified";

    regs.gpr[3] = BUF + 0x90;
    regs.gpr[9] = 0x01020304;
    regs.gpr[10] = 0x05060708;
    // The byte count for stswx: four bytes come from r9 and the remaining two from the high end of
    // r10, 05 and 06.
    regs.xer = 6;
    regs.gpr[4] = 0;
    ASSERT_EQ(1, step(xform(9, 3, 4, 661)));  // stswx r9,r3,r4
    EXPECT_EQ(0x01020304u, mem.get32(BUF + 0x90));
    EXPECT_EQ(0x05, mem.at(BUF + 0x94));
    EXPECT_EQ(0x06, mem.at(BUF + 0x95));
    EXPECT_EQ(0x96, mem.at(BUF + 0x96)) << "stswx wrote past its count";

    regs.gpr[3] = BUF;
    // A count field of 0 means 32 bytes, exactly the eight registers r24 to r31, so this one does
    // not wrap.
    ASSERT_EQ(1, step(xform(24, 3, 0, 597)));  // lswi r24,r3,32
    for (int r = 24; r < 32; ++r)
        EXPECT_EQ(mem.get32(BUF + 4 * (r - 24)), regs.gpr[r]) << "r" << r;
}

TEST_F(SstepMemory, ReservationsNeedAlignmentAndReportTheResult)
{
    regs.gpr[4] = 0x42;
    orvek::decoded_op op;
    ASSERT_EQ(0, orvek::analyse_instr(&op, &regs, xform(5, 3, 4, 20)));
    // BUF + 0x42 is not word aligned. The decoder accepts it and execution refuses it, because a
    // reservation cannot be split into pieces as a plain load can.
    EXPECT_EQ(-EACCES, orvek::emulate_loadstore(&regs, &op));

    regs.gpr[4] = 0x40;
    regs.xer = 0x80000000;
    // Sets the last condition field, which stwcx. must leave alone when it replaces the first.
    regs.ccr = 0x0000000f;
    ASSERT_EQ(1, step(xform(5, 3, 4, 20)));  // lwarx
    EXPECT_EQ(0x40414243ul, regs.gpr[5]);
    regs.gpr[6] = 0x99;
    ASSERT_EQ(1, step(xform(6, 3, 4, 150, 1)));  // stwcx. succeeds
    EXPECT_EQ(0x99u, mem.get32(BUF + 0x40));
    // The top digit is EQ (2) plus the SO copied from XER (1).
    EXPECT_EQ(0x3000000ful, regs.ccr) << "EQ with SO from XER";
    ASSERT_EQ(1, step(xform(6, 3, 4, 150, 1)));  // no reservation left
    // The failed store still counts as an emulated instruction. EQ is cleared and SO stays, which
    // shows that the field is rewritten rather than merged.
    EXPECT_EQ(0x1000000ful, regs.ccr);
}

TEST_F(SstepMemory, FaultsSetTheFailingAddress)
{
    // A word that straddles the end of the mapped window: the first piece
    // is read, the second faults at its own address.
    regs.gpr[4] = 0xfe;
    EXPECT_EQ(0, step(xform(5, 3, 4, 23)));
    // The word at offset 0xfe splits into halfwords at 0xfe and 0x100, and only the second lies
    // outside the window.
    EXPECT_EQ(BUF + 0x100, regs.dar);
    EXPECT_EQ(NIP, regs.nip);

    orvek::decoded_op op;
    // Four bytes from here end past 0xc0000000, where user space stops. The whole range is refused
    // at once, so dar holds the start of the access and not the first address beyond the limit.
    regs.gpr[3] = 0xbffffffe;
    orvek::analyse_instr(&op, &regs, dform(32, 5, 3, 0));
    EXPECT_EQ(-EFAULT, orvek::emulate_loadstore(&regs, &op)) << "a user word crossing the user end";
    EXPECT_EQ(0xbffffffeul, regs.dar);
    mem.access_sizes.clear();
    regs.gpr[3] = 0xc0000000;
    orvek::analyse_instr(&op, &regs, dform(38, 5, 3, 0));
    EXPECT_EQ(-EFAULT, orvek::emulate_loadstore(&regs, &op));
    EXPECT_TRUE(mem.access_sizes.empty()) << "a user store to a kernel address reached memory";

    // Classes the emulator does not handle.
    op.type = orvek::LOAD_FP | orvek::INSTR_SIZE(8);
    EXPECT_EQ(-EINVAL, orvek::emulate_loadstore(&regs, &op));
}

TEST_F(SstepMemory, DcbzZeroesTheLine)
{
    // BUF + 0x47 is rounded down to its 32-byte line, so offsets 0x40 to 0x5f are cleared and both
    // neighbours keep their pattern.
    regs.gpr[4] = 0x47;
    ASSERT_EQ(1, step(xform(0, 3, 4, 1014)));
    for (unsigned i = 0; i < 256; ++i)
        EXPECT_EQ((i >= 0x40 && i < 0x60) ? 0 : i, mem.bytes[i]) << i;
    EXPECT_EQ(NIP + 4, regs.nip);

    // The address is rounded before it is checked, so dar reports the start of the line.
    EXPECT_EQ(-EFAULT, orvek::emulate_dcbz(0xc0000010, &regs));
    EXPECT_EQ(0xc0000000ul, regs.dar) << "a user dcbz of a kernel line";
    // A user address just past the window: it passes the range check and fails at the store
    // itself.
    EXPECT_EQ(-EFAULT, orvek::emulate_dcbz(BUF + 0x100, &regs));
    EXPECT_EQ(BUF + 0x100, regs.dar) << "a fault while zeroing";

    // The kernel zeroes its own lines.
    regs.msr = 0x00029002;
    mem.map(0xc0001000, 64);
    // map fills the window with zeros, which would hide whether dcbz wrote anything.
    mem.bytes.assign(64, 0xff);
    EXPECT_EQ(0, orvek::emulate_dcbz(0xc0001021, &regs));
    EXPECT_EQ(0, mem.at(0xc0001020));
    EXPECT_EQ(0xff, mem.at(0xc000101f));
}

TEST_F(SstepMemory, CacheOperations)
{
    regs.gpr[4] = 0;
    ASSERT_EQ(1, step(xform(0, 3, 4, 54)));  // dcbst
    ASSERT_EQ(1, step(xform(0, 3, 4, 982)));  // icbi
    ASSERT_EQ(1, step(xform(0, 3, 4, 278)));  // dcbt only advances
    // dcbst and icbi reach the cache hook; dcbt does not.
    EXPECT_EQ(2, mem.cache_ops);
    EXPECT_EQ(NIP + 12, regs.nip);

    // Eight bytes from here would end at 0xc0000004, beyond the user limit.
    regs.gpr[3] = 0xbffffffc;
    EXPECT_EQ(0, step(xform(0, 3, 4, 86)));
    EXPECT_EQ(0xbffffffcul, regs.dar) << "8 bytes must lie in user space";
    // This address is within user space but not mapped, so the error comes from the cache hook and
    // not from the range check.
    regs.gpr[3] = 0x30000000;
    EXPECT_EQ(0, step(xform(0, 3, 4, 86)));
    EXPECT_EQ(0x30000000ul, regs.dar);
    ASSERT_EQ(1, step(xform(0, 0, 0, 598)));
    EXPECT_EQ(1, mem.barriers);
}

TEST_F(SstepMemory, CopyMemMovesNaturallyAlignedPieces)
{
    std::uint8_t buf[7];
    ASSERT_EQ(0, orvek::copy_mem_in(buf, BUF + 1, 7, &regs));
    // From offset 1, one byte reaches alignment 2, two more reach alignment 4, and a whole word
    // finishes the seven.
    EXPECT_EQ((std::vector<unsigned>{1, 2, 4}), mem.access_sizes);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(i + 1, buf[i]);
    mem.access_sizes.clear();
    ASSERT_EQ(0, orvek::copy_mem_out(buf, BUF + 0x42, 7, &regs));
    // The start at 0x42 allows a halfword, then a word at 0x44, then the byte left over at 0x48.
    // The word holds buf[2] to buf[5], hence 0x03040506.
    EXPECT_EQ((std::vector<unsigned>{2, 4, 1}), mem.access_sizes);
    EXPECT_EQ(0x03040506u, mem.get32(BUF + 0x44));
    EXPECT_EQ(-EFAULT, orvek::copy_mem_in(buf, BUF + 0xfc, 7, &regs));
    // The word at 0xfc is still inside the window; the remaining three bytes start at 0x100, and
    // dar names that piece rather than the start of the copy.
    EXPECT_EQ(BUF + 0x100, regs.dar);
}

}  // namespace
