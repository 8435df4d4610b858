// The device operations and OOB layouts on a RAM flash: the edge cases of
// argument checks, master offsets, the ECC result policy, bad blocks, OTP,
// pairing and the layout walks, in one table.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <orvek/slab.h>

#include "ram_flash.h"

namespace {

using namespace orvek;
using mtdtest::flash_geometry;
using mtdtest::ram_flash;

// Sixteen blocks of 64 pages, 2 MiB in all. A strength of 0 describes a chip without ECC.
flash_geometry nand_geometry(u32 strength)
{
    flash_geometry g;
    g.size = 16 * 0x20000;
    g.erasesize = 0x20000;
    g.writesize = 2048;
    g.oobsize = 64;
    g.nand = true;
    g.ecc_strength = strength;
    return g;
}

// A partition record over [offset, offset + size) of the parent, as the
// partition code fills it (not registered).
struct part_record {
    // Value-initialised, so the record has no driver hooks or OOB layout of its own. Operations on
    // it have to reach the master through the parent pointer.
    mtd_device mtd{};
    // The offset counts from the parent, which may itself be a part_record; that is how the tests
    // nest partitions. The parent is only pointed to and must outlive the record.
    part_record(mtd_device* parent, u64 offset, u64 size, u32 flags)
    {
        mtd.parent = parent;
        mtd.part.offset = offset;
        mtd.part.size = mtd.size = size;
        mtd.flags = flags;
        mtd.erasesize = parent->erasesize;
        mtd.writesize = parent->writesize;
        mtd.oobsize = parent->oobsize;
        mtd.oobavail = parent->oobavail;
        mtd.ecc_strength = parent->ecc_strength;
        // The threshold is copied once. A test that wants another value sets it on the parent
        // before building the record.
        mtd.bitflip_threshold = parent->bitflip_threshold;
    }
};

int read_status(mtd_device* mtd, loff_t from, size_t len)
{
    std::vector<u8> buf(len);
    // Starts with a stale value to prove that mtd_read overwrites it. A refused request must
    // report 0 bytes, while -EBADMSG must still report the full length.
    size_t retlen = 99;
    int ret = mtd_read(mtd, from, len, &retlen, buf.data());
    EXPECT_EQ(retlen, ret == -EINVAL ? 0 : len);
    return ret;
}

// A check captures nothing and builds its own flash, so cases do not depend on each other. The
// name is the text shown with a failure.
struct edge_case {
    const char* name;
    std::function<void()> check;
};

const edge_case edge_cases[] = {
    {"a request without data buffer has its stale length dropped before the range check",
     [] {
         ram_flash f(nand_geometry(4));
         u8 oob[8];
         mtd_oob_ops ops = {};
         // The length reaches far past the 2 MiB device. The request can only succeed if it is
         // ignored for want of a data buffer.
         ops.len = 0xffffffff;
         ops.ooblen = sizeof oob;
         ops.oobbuf = oob;
         EXPECT_EQ(mtd_read_oob(&f.mtd, 0, &ops), 0);
         EXPECT_EQ(ops.len, 0u);
         EXPECT_EQ(ops.oobretlen, sizeof oob);
         ops = {};
         ops.ooblen = 0xffffffff;
         u8 data[16];
         ops.datbuf = data;
         ops.len = sizeof data;
         EXPECT_EQ(mtd_read_oob(&f.mtd, 0, &ops), 0) << "stale ooblen without OOB buffer";
     }},
    {"an OOB request beyond the last page's area is refused",
     [] {
         ram_flash f(nand_geometry(4));
         u8 oob[128];
         mtd_oob_ops ops = {};
         ops.oobbuf = oob;
         // From the last page only 64 OOB bytes remain, so 65 is the smallest length that fails.
         // In AUTO mode the limit is the 14 free bytes, and offset 14 is already one past the last
         // of them.
         ops.ooblen = 65;
         ops.mode = MTD_OPS_PLACE_OOB;
         loff_t last_page = loff_t(f.mtd.size - 2048);
         EXPECT_EQ(mtd_read_oob(&f.mtd, last_page, &ops), -EINVAL);
         ops.ooblen = 64;
         EXPECT_EQ(mtd_read_oob(&f.mtd, last_page, &ops), 0);
         ops.mode = MTD_OPS_AUTO_OOB;
         ops.ooblen = 15;
         EXPECT_EQ(mtd_read_oob(&f.mtd, last_page, &ops), -EINVAL) << "14 free bytes per page";
         ops.ooblen = 4;
         ops.ooboffs = 14;
         EXPECT_EQ(mtd_read_oob(&f.mtd, last_page, &ops), -EINVAL) << "offset past the free bytes";
     }},
    {"bit flips at the threshold report -EUCLEAN, one fewer 0, both with the data",
     [] {
         ram_flash f(nand_geometry(8));
         // The threshold lies below the ECC strength of 8, so six flips are still correctable and
         // only trigger the warning code. flips is indexed by page here, and entry 1 belongs to
         // offset 2048.
         f.mtd.bitflip_threshold = 6;
         f.data[2048] = 0x5a;
         f.flips[1] = 6;
         std::vector<u8> buf(2048);
         size_t retlen;
         EXPECT_EQ(mtd_read(&f.mtd, 2048, 2048, &retlen, buf.data()), -EUCLEAN);
         EXPECT_EQ(retlen, 2048u);
         EXPECT_EQ(buf[0], 0x5a);
         f.flips[1] = 5;
         EXPECT_EQ(mtd_read(&f.mtd, 2048, 2048, &retlen, buf.data()), 0);
         f.flips[1] = -1;
         EXPECT_EQ(mtd_read(&f.mtd, 2048, 2048, &retlen, buf.data()), -EBADMSG);
         EXPECT_EQ(retlen, 2048u) << "uncorrectable data is still transferred";
         EXPECT_EQ(buf[0], 0x5a);
     }},
    {"a device without ECC never reports -EUCLEAN",
     [] {
         ram_flash f(nand_geometry(0));
         // Forty flips would pass any threshold used in this table, yet with strength 0 the read
         // returns 0.
         f.flips[0] = 40;
         EXPECT_EQ(read_status(&f.mtd, 0, 2048), 0);
     }},
    {"statistics of one read: zeroed first, the largest flip count kept",
     [] {
         ram_flash f(nand_geometry(8));
         f.mtd.bitflip_threshold = 8;
         f.flips[0] = 3;
         f.flips[1] = 2;
         std::vector<u8> buf(4096);
         // The sevens stand for leftovers of an earlier request. Pages with 3 and 2 flips give a
         // sum of 5 but a maximum of 3, and 3 is below the threshold of 8, so the read itself
         // returns 0.
         mtd_req_stats stats = {7, 7, 7};
         mtd_oob_ops ops = {};
         ops.datbuf = buf.data();
         ops.len = buf.size();
         ops.stats = &stats;
         EXPECT_EQ(mtd_read_oob(&f.mtd, 0, &ops), 0);
         EXPECT_EQ(stats.corrected_bitflips, 5u);
         EXPECT_EQ(stats.uncorrectable_errors, 0u);
         EXPECT_EQ(stats.max_bitflips, 3u);
     }},
    {"partitions translate offsets to the master, nested ones add both offsets",
     [] {
         ram_flash f;
         part_record p(&f.mtd, 0x40000, 0x80000, MTD_WRITEABLE);
         // sub starts at 0x40000 + 0x10000 = 0x50000 of the master, so its offset 0x100 is read at
         // 0x50100. read_calls holds the address the driver was given.
         part_record sub(&p.mtd, 0x10000, 0x20000, MTD_WRITEABLE);
         f.fill(0x40100, "outer");
         f.fill(0x50100, "inner");
         u8 buf[5];
         size_t retlen;
         ASSERT_EQ(mtd_read(&p.mtd, 0x100, 5, &retlen, buf), 0);
         EXPECT_EQ(f.read_calls.back(), 0x40100);
         EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "outer");
         ASSERT_EQ(mtd_read(&sub.mtd, 0x100, 5, &retlen, buf), 0);
         EXPECT_EQ(f.read_calls.back(), 0x50100);
         EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "inner");
         // Ends one byte past the partition's 0x20000. The master has data there, so only a check
         // against sub itself can refuse it.
         EXPECT_EQ(read_status(&sub.mtd, 0x1ffff, 2), -EINVAL) << "checked against the partition, not the master";
         EXPECT_EQ(read_status(&sub.mtd, -1, 1), -EINVAL);
     }},
    {"partition reads add the master's ECC counts to every partition on the way",
     [] {
         ram_flash f(nand_geometry(8));
         f.mtd.bitflip_threshold = 8;
         part_record p(&f.mtd, 0x20000, 0x80000, MTD_WRITEABLE);
         part_record sub(&p.mtd, 0x20000, 0x20000, MTD_WRITEABLE);
         // sub begins at 0x20000 + 0x20000 = 0x40000 of the master, which is page 128. Its first
         // page has three corrected flips and its second is uncorrectable.
         f.flips[0x40000 / 2048] = 3;
         f.flips[0x40000 / 2048 + 1] = -1;
         EXPECT_EQ(read_status(&sub.mtd, 0, 4096), -EBADMSG);
         EXPECT_EQ(sub.mtd.ecc_stats.corrected, 3u);
         EXPECT_EQ(sub.mtd.ecc_stats.failed, 1u);
         EXPECT_EQ(p.mtd.ecc_stats.corrected, 3u);
         EXPECT_EQ(p.mtd.ecc_stats.failed, 1u);
         EXPECT_EQ(f.mtd.ecc_stats.corrected, 3u) << "the driver's own count";
     }},
    {"programming only clears bits; erase sets the block to 0xff",
     [] {
         ram_flash f;
         // The second write leaves the AND of both values: 0xf0 & 0x3c = 0x30.
         const u8 a[] = {0xf0}, b[] = {0x3c};
         size_t retlen;
         ASSERT_EQ(mtd_write(&f.mtd, 0x10, 1, &retlen, a), 0);
         ASSERT_EQ(mtd_write(&f.mtd, 0x10, 1, &retlen, b), 0);
         EXPECT_EQ(f.data[0x10], 0x30);
         // The third field is the failure address. It starts at 0, so finding
         // MTD_FAIL_ADDR_UNKNOWN afterwards shows that mtd_erase set it.
         erase_info ei = {0, 0x10000, 0};
         ASSERT_EQ(mtd_erase(&f.mtd, &ei), 0);
         EXPECT_EQ(f.data[0x10], 0xff);
         EXPECT_EQ(ei.fail_addr, MTD_FAIL_ADDR_UNKNOWN);
     }},
    {"erase of length 0 calls no hook; a start at the size is refused first",
     [] {
         ram_flash f;
         erase_info ei = {0x20000, 0, 0};
         EXPECT_EQ(mtd_erase(&f.mtd, &ei), 0);
         EXPECT_TRUE(f.erase_calls.empty());
         // The length is 0 here too, but the start equals the size. The range check therefore
         // comes before the early success for empty requests.
         ei = {f.mtd.size, 0, 0};
         EXPECT_EQ(mtd_erase(&f.mtd, &ei), -EINVAL);
         ei = {0, f.mtd.size + 0x10000, 0};
         EXPECT_EQ(mtd_erase(&f.mtd, &ei), -EINVAL);
         f.mtd._erase = nullptr;
         ei = {0, 0x10000, 0};
         EXPECT_EQ(mtd_erase(&f.mtd, &ei), -ENOTSUPP);
     }},
    {"a failed erase reports its address relative to the partition",
     [] {
         ram_flash f;
         part_record p(&f.mtd, 0x40000, 0x40000, MTD_WRITEABLE);
         // Master block 0x60000 is 0x20000 into the partition. The driver works with master
         // addresses, and the failure address is converted back before the caller sees it.
         f.bad.insert(0x60000);
         erase_info ei = {0, 0x40000, 0};
         EXPECT_EQ(mtd_erase(&p.mtd, &ei), -EIO);
         EXPECT_EQ(f.erase_calls.back().addr, 0x40000u);
         EXPECT_EQ(ei.fail_addr, 0x20000u);
         part_record ro(&f.mtd, 0, 0x10000, 0);
         ei = {0, 0x10000, 0};
         EXPECT_EQ(mtd_erase(&ro.mtd, &ei), -EROFS);
     }},
    {"erase regions: each block erased with its own size",
     [] {
         flash_geometry g;
         g.size = 0x80000;
         // Four 32 KiB blocks fill the first 0x20000 bytes and six 64 KiB blocks the remaining
         // 0x60000, which adds up to the size of 0x80000.
         g.regions = {{0, 0x8000, 4, nullptr}, {0x20000, 0x10000, 6, nullptr}};
         ram_flash f(g);
         f.data[0x18000] = 0;
         f.data[0x30000] = 0;
         // Ends at 0x40000, so it takes the last 32 KiB block and the first two 64 KiB blocks. A
         // single block size for the whole range would not fit both ends.
         erase_info ei = {0x18000, 0x28000, 0};
         EXPECT_EQ(mtd_erase(&f.mtd, &ei), 0);
         EXPECT_EQ(f.data[0x18000], 0xff);
         EXPECT_EQ(f.data[0x30000], 0xff);
         ei = {0x20000, 0x8000, 0};
         EXPECT_EQ(mtd_erase(&f.mtd, &ei), -EINVAL) << "half a 64 KiB block";
     }},
    {"bad-block queries: no hook reads good, the size itself is out of range",
     [] {
         ram_flash f;
         // Without the hook a block counts as good, but the range is still checked, as the query
         // at the size shows.
         f.mtd._block_isbad = nullptr;
         EXPECT_EQ(mtd_block_isbad(&f.mtd, 0x10000), 0);
         EXPECT_EQ(mtd_block_isbad(&f.mtd, loff_t(f.mtd.size)), -EINVAL);
         EXPECT_EQ(mtd_block_isreserved(&f.mtd, 0), 0);
     }},
    {"mark-bad: read-only partitions refuse, success counts on each partition, not the master",
     [] {
         ram_flash f;
         part_record p(&f.mtd, 0x40000, 0x80000, MTD_WRITEABLE);
         part_record sub(&p.mtd, 0x10000, 0x20000, MTD_WRITEABLE);
         part_record ro(&f.mtd, 0, 0x40000, 0);
         EXPECT_EQ(mtd_block_markbad(&ro.mtd, 0), -EROFS);
         EXPECT_EQ(mtd_block_markbad(&sub.mtd, loff_t(sub.mtd.size)), -EINVAL);
         // The block is at 0x40000 + 0x10000 + 0x10000 = 0x60000 on the master. The core counts it
         // in sub and p; the master's count is left to its driver, and this one does not keep it.
         ASSERT_EQ(mtd_block_markbad(&sub.mtd, 0x10000), 0);
         EXPECT_TRUE(f.bad.count(0x60000));
         EXPECT_EQ(sub.mtd.ecc_stats.badblocks, 1u);
         EXPECT_EQ(p.mtd.ecc_stats.badblocks, 1u);
         EXPECT_EQ(f.mtd.ecc_stats.badblocks, 0u);
         EXPECT_EQ(mtd_block_isbad(&sub.mtd, 0x10000), 1);
         f.mtd._block_markbad = nullptr;
         EXPECT_EQ(mtd_block_markbad(&p.mtd, 0), -EOPNOTSUPP);
     }},
    {"vectored writes skip empty segments and report the bytes written",
     [] {
         ram_flash f;
         std::vector<u8> seg(512, 0x11);
         // The empty segments have null bases, which must not be handed on as data. The middle one
         // fills 0x100 to 0x2ff, and the byte after it stays erased.
         kvec vecs[] = {{nullptr, 0}, {seg.data(), seg.size()}, {nullptr, 0}};
         size_t retlen = 0;
         EXPECT_EQ(mtd_writev(&f.mtd, vecs, 3, 0x100, &retlen), 0);
         EXPECT_EQ(retlen, 512u);
         EXPECT_EQ(f.data[0x100 + 511], 0x11);
         EXPECT_EQ(f.data[0x100 + 512], 0xff);
         part_record ro(&f.mtd, 0, 0x10000, 0);
         EXPECT_EQ(mtd_writev(&ro.mtd, vecs, 3, 0, &retlen), -EROFS);
     }},
    {"writes to a device without WRITEABLE fail with -EROFS",
     [] {
         ram_flash f;
         part_record ro(&f.mtd, 0, 0x10000, 0);
         u8 b = 0;
         // A stale count must be reset even when the write is refused.
         size_t retlen = 5;
         EXPECT_EQ(mtd_write(&ro.mtd, 0, 1, &retlen, &b), -EROFS);
         EXPECT_EQ(retlen, 0u);
         EXPECT_EQ(f.data[0], 0xff);
     }},
    {"pairing without a scheme: the pair is the unit, one group only",
     [] {
         ram_flash f(nand_geometry(4));
         // A block of 0x20000 bytes has 64 write units, so pairs 0 to 63 are valid and pair 5 of
         // group 0 is simply unit 5. Both directions of the mapping refuse 64.
         mtd_pairing_info info = {5, 0};
         EXPECT_EQ(mtd_pairing_groups(&f.mtd), 1);
         EXPECT_EQ(mtd_pairing_info_to_wunit(&f.mtd, &info), 5);
         info.group = 1;
         EXPECT_EQ(mtd_pairing_info_to_wunit(&f.mtd, &info), -EINVAL);
         info = {64, 0};
         EXPECT_EQ(mtd_pairing_info_to_wunit(&f.mtd, &info), -EINVAL) << "64 pages per block";
         EXPECT_EQ(mtd_wunit_to_pairing_info(&f.mtd, 63, &info), 0);
         EXPECT_EQ(info.pair, 63);
         EXPECT_EQ(mtd_wunit_to_pairing_info(&f.mtd, 64, &info), -EINVAL);
     }},
    {"OTP: missing hooks, empty requests, and a write that wrote nothing",
     [] {
         ram_flash f;
         size_t retlen = 7;
         u8 b = 0;
         EXPECT_EQ(mtd_read_user_prot_reg(&f.mtd, 0, 1, &retlen, &b), -EOPNOTSUPP);
         EXPECT_EQ(retlen, 0u);
         // The hook reports success with no bytes written. The core turns that into -ENOSPC, but
         // only when something was asked for; the empty request returns 0 with the same hook in
         // place.
         f.mtd._write_user_prot_reg = [](mtd_device*, loff_t, size_t, size_t* r, const u8*) {
             *r = 0;
             return 0;
         };
         EXPECT_EQ(mtd_write_user_prot_reg(&f.mtd, 0, 0, &retlen, &b), 0);
         EXPECT_EQ(mtd_write_user_prot_reg(&f.mtd, 0, 1, &retlen, &b), -ENOSPC);
     }},
    {"locking: missing hooks, ranges, length 0",
     [] {
         ram_flash f;
         EXPECT_EQ(mtd_lock(&f.mtd, 0, 0x10000), -EOPNOTSUPP);
         // The hook lambda captures nothing, so it hands the offset back through a static. It must
         // see 0x40000 + 0x10000 = 0x50000, the master's offset.
         static loff_t seen;
         f.mtd._lock = [](mtd_device*, loff_t ofs, u64) {
             seen = ofs;
             return 0;
         };
         part_record p(&f.mtd, 0x40000, 0x40000, MTD_WRITEABLE);
         EXPECT_EQ(mtd_lock(&p.mtd, 0x10000, 0x10000), 0);
         EXPECT_EQ(seen, 0x50000);
         // This range ends at 0x50000 in a partition of 0x40000. The next two lines separate the
         // empty requests: one starting at the size is refused, one starting inside succeeds.
         EXPECT_EQ(mtd_lock(&p.mtd, 0x10000, 0x40000), -EINVAL);
         EXPECT_EQ(mtd_lock(&p.mtd, loff_t(p.mtd.size), 0), -EINVAL);
         EXPECT_EQ(mtd_lock(&p.mtd, 0, 0), 0);
     }},
    {"a large bounce buffer is capped at 8 MiB",
     [] {
         ram_flash f(nand_geometry(4));
         // The size goes in as the wish and comes back as what was allocated. It may be less than
         // the cap but stays a multiple of the 2048-byte page, and the caller frees the buffer.
         size_t size = 64 << 20;
         void* buf = mtd_kmalloc_up_to(&f.mtd, &size);
         ASSERT_NE(buf, nullptr);
         EXPECT_LE(size, size_t(8 << 20));
         EXPECT_EQ(size % 2048, 0u);
         kfree(buf);
     }},
    {"ECC regions: the byte index narrows the section, past the end -ERANGE",
     [] {
         ram_flash f(nand_geometry(4));
         int section = -1;
         mtd_oob_region r;
         // The 24 ECC bytes form one section at OOB offset 40. Byte 10 narrows it to offset 40 +
         // 10 = 50 with 24 - 10 = 14 bytes left, and byte 24 is the first one past the end.
         EXPECT_EQ(mtd_ooblayout_find_eccregion(&f.mtd, 10, &section, &r), 0);
         EXPECT_EQ(section, 0);
         EXPECT_EQ(r.offset, 50u);
         EXPECT_EQ(r.length, 14u);
         EXPECT_EQ(mtd_ooblayout_find_eccregion(&f.mtd, 24, &section, &r), -ERANGE);
         EXPECT_EQ(mtd_ooblayout_count_eccbytes(&f.mtd), 24);
     }},
    {"free bytes are copied across sections; asking for more than there are fails after copying",
     [] {
         ram_flash f(nand_geometry(4));
         u8 oob[64], out[16];
         // Each byte holds its own position, so the output shows where it was taken from. The free
         // bytes lie at 2 to 7 and 16 to 23, and skipping four of them starts the copy at position
         // 6.
         for (int i = 0; i < 64; i++)
             oob[i] = u8(i);
         std::memset(out, 0xee, sizeof out);
         EXPECT_EQ(mtd_ooblayout_get_databytes(&f.mtd, out, oob, 4, 6), 0);
         const u8 want[] = {6, 7, 16, 17, 18, 19};
         EXPECT_EQ(std::memcmp(out, want, 6), 0);
         std::memset(out, 0xee, sizeof out);
         // Only 14 - 4 = 10 bytes remain after the skipped ones. All ten are copied, ending with
         // position 23, before the error is returned, and the 0xee filler shows that the eleventh
         // was left alone.
         EXPECT_EQ(mtd_ooblayout_get_databytes(&f.mtd, out, oob, 4, 11), -ERANGE);
         EXPECT_EQ(out[9], 23);
         EXPECT_EQ(out[10], 0xee) << "ten bytes copied";
         u8 packed[14], raw[64];
         for (int i = 0; i < 14; i++)
             packed[i] = u8(0xa0 + i);
         std::memset(raw, 0, sizeof raw);
         // The opposite direction: the first six packed bytes go to 2 to 7 and the seventh, 0xa6,
         // jumps to 16. Position 8 lies in the gap and keeps its 0.
         EXPECT_EQ(mtd_ooblayout_set_databytes(&f.mtd, packed, raw, 0, 14), 0);
         EXPECT_EQ(raw[2], 0xa0);
         EXPECT_EQ(raw[16], 0xa6);
         EXPECT_EQ(raw[8], 0);
         EXPECT_EQ(mtd_ooblayout_count_freebytes(&f.mtd), 14);
     }},
    {"layout queries: none without a layout, negative sections, partitions use the master's",
     [] {
         ram_flash nor;
         EXPECT_EQ(mtd_ooblayout_count_freebytes(&nor.mtd), -ENOTSUPP);
         ram_flash f(nand_geometry(4));
         // Filled with ones so that the cleared length is visible after the refused call.
         mtd_oob_region r = {1, 1};
         EXPECT_EQ(mtd_ooblayout_free(&f.mtd, -1, &r), -EINVAL);
         EXPECT_EQ(r.length, 0u) << "cleared first";
         // The record has no layout of its own, so the answer for section 1, offset 16, can only
         // come from the master.
         part_record p(&f.mtd, 0x20000, 0x20000, MTD_WRITEABLE);
         EXPECT_EQ(mtd_ooblayout_free(&p.mtd, 1, &r), 0);
         EXPECT_EQ(r.offset, 16u);
         EXPECT_EQ(mtd_ooblayout_free(nullptr, 0, &r), -EINVAL);
     }},
    {"OOB data written in AUTO mode lands in the free bytes of each page",
     [] {
         ram_flash f(nand_geometry(4));
         u8 bytes[20];
         for (int i = 0; i < 20; i++)
             bytes[i] = u8(i);
         mtd_oob_ops ops = {};
         ops.mode = MTD_OPS_AUTO_OOB;
         ops.oobbuf = bytes;
         // Fourteen bytes fit the first page and six go to the second. Each byte equals its index,
         // so byte 13 ends page 0 at offset 23 and byte 14 is at offset 2 of page 1.
         ops.ooblen = 20;
         ASSERT_EQ(mtd_write_oob(&f.mtd, 0, &ops), 0);
         EXPECT_EQ(ops.oobretlen, 20u);
         EXPECT_EQ(f.oob[2], 0);
         EXPECT_EQ(f.oob[16 + 7], 13);
         EXPECT_EQ(f.oob[64 + 2], 14) << "the 15th byte starts the second page";
         EXPECT_EQ(f.oob[40], 0xff) << "ECC bytes untouched";
     }},
    {"panic writes: range first, then write access; the master remembers one was issued",
     [] {
         ram_flash f;
         u8 b = 0;
         size_t retlen = 9;
         EXPECT_EQ(mtd_panic_write(&f.mtd, 0, 1, &retlen, &b), -EOPNOTSUPP);
         EXPECT_EQ(retlen, 0u);
         f.mtd._panic_write = ram_flash::write;
         part_record ro(&f.mtd, 0x10000, 0x10000, 0);
         // This request is both out of range and read-only. -EINVAL shows which check runs first,
         // and neither refusal may set the master's flag.
         EXPECT_EQ(mtd_panic_write(&ro.mtd, 0x10000, 1, &retlen, &b), -EINVAL);
         EXPECT_EQ(mtd_panic_write(&ro.mtd, 0, 1, &retlen, &b), -EROFS);
         EXPECT_FALSE(f.mtd.oops_panic_write);
         part_record p(&f.mtd, 0x20000, 0x10000, MTD_WRITEABLE);
         EXPECT_EQ(mtd_panic_write(&p.mtd, 0, 0, &retlen, &b), 0);
         EXPECT_FALSE(f.mtd.oops_panic_write) << "nothing to write";
         EXPECT_EQ(mtd_panic_write(&p.mtd, 5, 1, &retlen, &b), 0);
         EXPECT_TRUE(f.mtd.oops_panic_write);
         EXPECT_EQ(f.data[0x20005], 0);
     }},
    {"direct mapping: missing hooks, ranges, and a short mapping released",
     [] {
         ram_flash f;
         size_t retlen;
         // Starts as a valid pointer to show that a refused mtd_point clears it.
         void* virt = &f;
         EXPECT_EQ(mtd_point(&f.mtd, 0, 16, &retlen, &virt, nullptr), -EOPNOTSUPP);
         EXPECT_EQ(virt, nullptr);
         static int unpoints;
         // Statics keep their value when the tests are repeated in one process, so the counter is
         // reset for every run.
         unpoints = 0;
         // Maps at most 0x1000 bytes and still returns success, so the caller has to compare the
         // returned length with the one it asked for.
         f.mtd._point = [](mtd_device* m, loff_t from, size_t len, size_t* r, void** v, phys_addr_t*) {
             *r = std::min<size_t>(len, 0x1000);
             *v = &mtdtest::flash_of(m)->data[size_t(from)];
             return 0;
         };
         f.mtd._unpoint = [](mtd_device*, loff_t, size_t) {
             unpoints++;
             return 0;
         };
         EXPECT_EQ(mtd_point(&f.mtd, loff_t(f.mtd.size), 1, &retlen, &virt, nullptr), -EINVAL);
         EXPECT_EQ(mtd_get_unmapped_area(&f.mtd, 0x800, 0x100, 0), reinterpret_cast<unsigned long>(&f.data[0x100]));
         // Asks for 0x2000 bytes and gets 0x1000. The short mapping is given back through
         // _unpoint, while the full mapping of the call before was kept, so the count is exactly
         // 1.
         EXPECT_EQ(long(mtd_get_unmapped_area(&f.mtd, 0x2000, 0, 0)), -ENOSYS);
         EXPECT_EQ(unpoints, 1);
     }},
    {"suspend and resume run once each until the other",
     [] {
         ram_flash f;
         static int suspends, resumes;
         suspends = resumes = 0;
         f.mtd._suspend = [](mtd_device*) { return ++suspends, 0; };
         f.mtd._resume = [](mtd_device*) { ++resumes; };
         part_record p(&f.mtd, 0, 0x10000, MTD_WRITEABLE);
         // Suspending the partition already suspends the master, so the second call finds it
         // suspended and skips the hook. The two resumes below work the same way.
         EXPECT_EQ(mtd_suspend(&p.mtd), 0);
         EXPECT_EQ(mtd_suspend(&f.mtd), 0);
         mtd_resume(&p.mtd);
         mtd_resume(&f.mtd);
         EXPECT_EQ(suspends, 1);
         EXPECT_EQ(resumes, 1);
     }},
};

TEST(MtdOperations, EdgeCases)
{
    // A failed ASSERT leaves only the lambda it is in, so the remaining cases still run. The trace
    // adds the case's name to each failure.
    for (const edge_case& c : edge_cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(MtdOperations, ExpertModeWarnsOnceAndIsOffAtBoot)
{
    EXPECT_FALSE(mtd_check_expert_analysis_mode());
    mtd_expert_analysis_mode = true;
    EXPECT_TRUE(mtd_check_expert_analysis_mode());
    EXPECT_TRUE(mtd_check_expert_analysis_mode());
    // The flag is global to the process. Left on, it would affect later tests and break the first
    // expectation above on a repeated run.
    mtd_expert_analysis_mode = false;
}

}  // namespace
