// Concatenated devices: the geometry of the whole and its erase regions,
// reads with ECC results from two parts, OOB over three parts, writes,
// erases and the refusals of parts that do not fit together.
#include "lib/test_support.h"
#include "mtd_support.h"

namespace {

using namespace mtdtest;
using namespace orvek;

// Size and erase size are the only fields given here. Every other field of flash_geometry keeps
// its default.
flash_geometry nor(u64 size, u32 erasesize)
{
    flash_geometry g;
    g.size = size;
    g.erasesize = erasesize;
    return g;
}

// Four 128 KiB blocks of 64 pages each make 256 pages per chip. With 64 OOB bytes a page that is
// 16 KiB of OOB, and the OOB test below relies on these counts.
flash_geometry nand_chip()
{
    flash_geometry g;
    g.size = 4 * 0x20000;
    g.erasesize = 0x20000;
    g.writesize = 2048;
    g.oobsize = 64;
    g.nand = true;
    g.ecc_strength = 4;
    return g;
}

// Owns the concatenated device but not its parts. A test declares the ram_flash objects first, so
// that they are destroyed after the whole that refers to them.
struct concat_of {
    mtd_device* whole;
    explicit concat_of(std::vector<ram_flash*> parts, const char* name = "whole")
    {
        // This pointer array lasts only until the constructor returns, while the devices it points
        // to live on in the test.
        std::vector<mtd_device*> subs;
        for (ram_flash* p : parts)
            subs.push_back(&p->mtd);
        whole = mtd_concat_create(subs.data(), int(subs.size()), name);
    }
    ~concat_of()
    {
        // A refused combination leaves whole null, and then there is nothing to destroy.
        if (whole)
            mtd_concat_destroy(whole);
    }
};

TEST(MtdConcat, EqualChipsMakeOneUniformDevice)
{
    ram_flash a(nor(8 << 20, 0x10000)), b(nor(8 << 20, 0x10000));
    a.set_name("a");
    b.set_name("b");
    // The capture has to start before concat_of, because the text is logged while the device is
    // being created.
    libtest::log_capture log;
    concat_of c({&a, &b});
    ASSERT_NE(c.whole, nullptr);
    EXPECT_EQ(c.whole->size, u64(16) << 20);
    EXPECT_EQ(c.whole->erasesize, 0x10000u);
    EXPECT_EQ(c.whole->numeraseregions, 0);
    EXPECT_NE(log.text().find("Concatenating MTD devices:\n(0): \"a\"\n(1): \"b\"\ninto device \"whole\"\n"),
              std::string::npos)
        << log.text();
}

// 1 MiB in 64 KiB blocks and 2 MiB in 128 KiB blocks give two regions of 16 blocks each. The
// whole's own erasesize is the larger of the two.
TEST(MtdConcat, DifferentEraseSizesMakeRegions)
{
    ram_flash a(nor(0x100000, 0x10000)), b(nor(0x200000, 0x20000));
    concat_of c({&a, &b});
    ASSERT_NE(c.whole, nullptr);
    EXPECT_EQ(c.whole->erasesize, 0x20000u);
    ASSERT_EQ(c.whole->numeraseregions, 2);
    const mtd_erase_region_info* r = c.whole->eraseregions;
    EXPECT_EQ(r[0].offset, 0u);
    EXPECT_EQ(r[0].erasesize, 0x10000u);
    EXPECT_EQ(r[0].numblocks, 16u);
    EXPECT_EQ(r[1].offset, 0x100000u);
    EXPECT_EQ(r[1].erasesize, 0x20000u);
    EXPECT_EQ(r[1].numblocks, 16u);

    // Erase alignment follows the region of each end.
    a.data[0xf0000] = 0;
    b.data[0x1ffff] = 0;
    // The range ends at 0x120000, so it covers the last 64 KiB block of a and the first 128 KiB
    // block of b. The two zeroed bytes sit at its outer ends and show that both blocks were
    // erased.
    erase_info ei = {0xf0000, 0x30000, 0};
    EXPECT_EQ(c.whole->_erase(c.whole, &ei), 0);
    EXPECT_EQ(a.data[0xf0000], 0xff);
    EXPECT_EQ(b.data[0x1ffff], 0xff);
    ei = {0xf0000, 0x20000, 0};
    EXPECT_EQ(c.whole->_erase(c.whole, &ei), -EINVAL) << "ends inside a 128 KiB block";
    // Offset 0x40000 in b is 0x140000 in the whole. The erase below covers b's first three blocks
    // and fails on the third.
    b.bad.insert(0x40000);
    ei = {0x100000, 0x60000, 0};
    EXPECT_EQ(c.whole->_erase(c.whole, &ei), -EIO);
    EXPECT_EQ(ei.fail_addr, 0x140000u) << "in the whole's offsets";
}

TEST(MtdConcat, AReadAcrossPartsReportsTheWorstEccResultAndCountsBoth)
{
    flash_geometry g = nor(0x100000, 0x10000);
    g.ecc_strength = 1;
    ram_flash a(g), b(g);
    // On this geometry flips is indexed by byte address. A positive entry is a count of corrected
    // bits and -1 is an uncorrectable error, so a contributes a corrected read and b a failed one,
    // and the failure decides the return value.
    a.flips[0xfffff] = 1;
    b.flips[0] = -1;
    a.data[0xfffff] = 0x11;
    b.data[0] = 0x22;
    concat_of c({&a, &b});
    ASSERT_NE(c.whole, nullptr);
    u8 buf[2];
    size_t retlen = 0;
    EXPECT_EQ(c.whole->_read(c.whole, 0xfffff, 2, &retlen, buf), -EBADMSG);
    EXPECT_EQ(retlen, 2u);
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(buf[1], 0x22);
    EXPECT_EQ(c.whole->ecc_stats.corrected, 1u);
    EXPECT_EQ(c.whole->ecc_stats.failed, 1u);
    retlen = 0;
    EXPECT_EQ(c.whole->_read(c.whole, 0x1fffff, 2, &retlen, buf), -EINVAL) << "past the last part";
}

TEST(MtdConcat, AnOobReadOverThreePartsFillsTheBufferContiguously)
{
    ram_flash a(nand_chip()), b(nand_chip()), d(nand_chip());
    ram_flash* parts[] = {&a, &b, &d};
    // Marks the first OOB byte of each page with its chip and page. The last page, 255, gives 255
    // % 50 = 5, so the chips end in 5, 105 and 205 and start with 0, 100 and 200.
    for (int p = 0; p < 3; p++)
        for (size_t page = 0; page < parts[p]->oob.size() / 64; page++)
            parts[p]->oob[page * 64] = u8(p * 100 + page % 50);
    concat_of c({&a, &b, &d});
    ASSERT_NE(c.whole, nullptr);
    // From the last page of the first chip to the first page of the third.
    u64 from = 4 * 0x20000 - 2048;
    // One page of a, all 256 of b and one of d, 258 in total. Page k of the request must therefore
    // land at oob[k * 64] whichever chip it came from.
    size_t pages = 1 + 256 + 1;
    std::vector<u8> data(pages * 2048), oob(pages * 64);
    mtd_oob_ops ops = {};
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.datbuf = data.data();
    ops.len = data.size();
    ops.oobbuf = oob.data();
    ops.ooblen = oob.size();
    ASSERT_EQ(mtd_read_oob(c.whole, loff_t(from), &ops), 0);
    EXPECT_EQ(ops.retlen, data.size());
    EXPECT_EQ(ops.oobretlen, oob.size());
    EXPECT_EQ(oob[0], 5) << "the last page of the first chip";
    EXPECT_EQ(oob[64], 100);
    EXPECT_EQ(oob[256 * 64], 105);
    EXPECT_EQ(oob[257 * 64], 200);
}

// A vectored write hook of a chip: the segments one after another.
int ram_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen)
{
    // The count is added to *retlen and never reset here, so the caller has to start it at 0. A
    // segment that fails ends the loop without being counted.
    for (unsigned long i = 0; i < count; i++) {
        size_t n;
        int err = ram_flash::write(mtd, to, vecs[i].iov_len, &n, static_cast<const u8*>(vecs[i].iov_base));
        if (err)
            return err;
        *retlen += n;
        to += loff_t(n);
    }
    return 0;
}

TEST(MtdConcat, WritesSplitAtPartEndsAndWriteabilityIsShared)
{
    ram_flash a(nor(0x100000, 0x10000)), b(nor(0x100000, 0x10000));
    a.mtd._writev = b.mtd._writev = ram_writev;
    a.mtd.flags = 0;
    concat_of c({&a, &b});
    ASSERT_NE(c.whole, nullptr);
    EXPECT_TRUE(c.whole->flags & MTD_WRITEABLE) << "one writeable part makes the whole writeable";
    // The flags are swapped after creation, which shows that a write looks at the current flags of
    // each part. The first two bytes go into a and are reported in retlen, then b refuses the
    // rest.
    b.mtd.flags = 0;
    a.mtd.flags = MTD_WRITEABLE;
    const u8 bytes[] = {1, 2, 3, 4};
    size_t retlen = 0;
    EXPECT_EQ(c.whole->_write(c.whole, 0xffffe, 4, &retlen, bytes), -EROFS) << "the second part is read-only";
    EXPECT_EQ(retlen, 2u);
    b.mtd.flags = MTD_WRITEABLE;
    // The failed write left 1 and 2 in a's last two bytes. Programming can only clear bits, so
    // 0xa2 over 2 would read back as 2 unless the tail is set to 0xff again.
    std::fill(a.data.end() - 16, a.data.end(), 0xff);
    retlen = 0;
    std::vector<u8> seg1(3, 0xa1), seg2(5, 0xa2);
    kvec vecs[] = {{seg1.data(), 3}, {seg2.data(), 5}};
    // Four bytes fit before the end of a: three of 0xa1 and one of 0xa2. The second segment is
    // thus cut after its first byte, and its other four open b.
    EXPECT_EQ(c.whole->_writev(c.whole, vecs, 2, 0xffffc, &retlen), 0);
    EXPECT_EQ(retlen, 8u);
    EXPECT_EQ(a.data[0xfffff], 0xa2);
    EXPECT_EQ(b.data[0], 0xa2);
    EXPECT_EQ(b.data[3], 0xa2);
    EXPECT_EQ(b.data[4], 0xff);
}

// Each pair breaks a different rule: the device type, a flag other than writeability, and the
// write size. The log names the later part, the one that does not match a.
TEST(MtdConcat, PartsThatDoNotFitTogetherAreRefused)
{
    ram_flash a(nor(0x100000, 0x10000)), n(nand_chip());
    n.set_name("nandpart");
    libtest::log_capture log;
    concat_of c({&a, &n});
    EXPECT_EQ(c.whole, nullptr);
    EXPECT_NE(log.text().find("Incompatible device type on \"nandpart\""), std::string::npos);
    ram_flash b(nor(0x100000, 0x10000));
    b.set_name("noerase");
    b.mtd.flags |= MTD_NO_ERASE;
    concat_of d({&a, &b});
    EXPECT_EQ(d.whole, nullptr);
    EXPECT_NE(log.text().find("Incompatible device flags on \"noerase\""), std::string::npos);
    ram_flash w(nor(0x100000, 0x10000));
    w.set_name("wide");
    w.mtd.writesize = 2;
    concat_of e({&a, &w});
    EXPECT_EQ(e.whole, nullptr);
    EXPECT_NE(log.text().find("Incompatible OOB or ECC data on \"wide\""), std::string::npos);
}

TEST(MtdConcat, BadBlocksAndLocksGoToThePartHoldingTheOffset)
{
    ram_flash a(nor(0x100000, 0x10000)), b(nor(0x100000, 0x10000));
    b.bad.insert(0x20000);
    concat_of c({&a, &b});
    ASSERT_NE(c.whole, nullptr);
    EXPECT_EQ(c.whole->_block_isbad(c.whole, 0x120000), 1);
    EXPECT_EQ(c.whole->_block_isbad(c.whole, 0x20000), 0);
    EXPECT_EQ(c.whole->_block_markbad(c.whole, 0x30000), 0);
    EXPECT_TRUE(a.bad.count(0x30000));
    EXPECT_EQ(c.whole->ecc_stats.badblocks, 1u);
    EXPECT_EQ(c.whole->_block_markbad(c.whole, 0x200000), -EINVAL);
    EXPECT_EQ(c.whole->_lock(c.whole, 0, 0x10000), -EOPNOTSUPP) << "the parts have no lock hooks";
    // The range runs from 0xf0000 to 0x110000 across the boundary at 0x100000. It is refused as a
    // range although the parts have no lock hooks either, so the answer differs from the line
    // above.
    EXPECT_EQ(c.whole->_is_locked(c.whole, 0xf0000, 0x20000), -EINVAL) << "spans two parts";
}

}  // namespace
