// Block protection through the status register, the write-protect pin,
// and the security-register OTP regions of the Winbond parts.
#include "spinor_rig.h"

using namespace spinor_test;

namespace {

host_spinor_type w25q128jv()
{
    return chip_type("w25q128jv", {0xef, 0x70, 0x18}, 16 * MiB, HOST_SPINOR_CR | HOST_SPINOR_TB, 256, 65536,
                     256 * KiB);
}

// The steps run in order on one chip, so sr is the accumulated state. A refused step must leave
// the previous value in place.
struct lock_step {
    bool lock;
    u64 ofs, len;
    int result;
    u8 sr;  // status register 1 afterwards
};

// 16 MiB, 256 sectors of 64 KiB, three BP bits and TB at bit 5: the
// smallest protected range is 256 KiB.
TEST(Protection, StatusRegisterTable)
{
    rig r;
    host_spinor* chip = r.attach(0, w25q128jv());
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    mtd_device* mtd = &nor->mtd;
    const u64 size = 16 * MiB;
    // The BP value n in bits 2 to 4 protects 256 KiB << (n - 1), and 0x80 is SRWD. 8 MiB is n = 6,
    // so 6 << 2 = 0x18 and the register reads 0x98; 4 MiB is n = 5, giving 0x94. TB adds 0x20 for
    // a range at the bottom: 256 KiB there is 0x80 + 0x20 + 0x04 = 0xa4. Unlocking the whole chip
    // clears SRWD as well.
    const lock_step steps[] = {
        {true, size - 256 * KiB, 256 * KiB, 0, 0x84},
        // A middle range not next to the protected end.
        {true, 4 * MiB, 64 * KiB, -EINVAL, 0x84},
        // No protect value covers 300 KiB exactly.
        {true, size - 300 * KiB, 300 * KiB, -EINVAL, 0x84},
        {true, size - 8 * MiB, 8 * MiB, 0, 0x98},
        // Already inside: nothing to do.
        {true, size - 1 * MiB, 1 * MiB, 0, 0x98},
        // Unlocking the lower half of 8 MiB would leave 4 MiB at the top.
        {false, size - 8 * MiB, 4 * MiB, 0, 0x94},
        // Leaving 3 MiB is no protect value.
        {false, size - 4 * MiB, 1 * MiB, -EINVAL, 0x94},
        {true, 0, size, 0, 0x9c},
        {false, 0, size, 0, 0x00},
        // From the bottom: TB set.
        {true, 0, 256 * KiB, 0, 0xa4},
        {true, 0, 512 * KiB, 0, 0xa8},
        {false, 0, size, 0, 0x00},
    };
    for (const lock_step& s : steps) {
        SCOPED_TRACE(std::string(s.lock ? "lock " : "unlock ") + std::to_string(s.ofs) + "+" + std::to_string(s.len));
        int ret = s.lock ? mtd_lock(mtd, loff_t(s.ofs), s.len) : mtd_unlock(mtd, loff_t(s.ofs), s.len);
        EXPECT_EQ(ret, s.result);
        EXPECT_EQ(chip->sr1, s.sr) << std::hex << unsigned(chip->sr1);
    }
    // The table ends with nothing protected, so this lock starts from 0x00.
    ASSERT_EQ(mtd_lock(mtd, loff_t(size - 256 * KiB), 256 * KiB), 0);
    EXPECT_EQ(mtd_is_locked(mtd, loff_t(size - 256 * KiB), 256 * KiB), 1);
    // The range must be covered completely: the upper half of these 512 KiB is locked, yet the
    // answer is 0.
    EXPECT_EQ(mtd_is_locked(mtd, loff_t(size - 512 * KiB), 512 * KiB), 0);
    EXPECT_EQ(mtd_is_locked(mtd, 0, 4096), 0);
    // The chip refuses programs there; elsewhere they land.
    std::vector<u8> zeros(512, 0);
    size_t done = 0;
    // The write reports success although the chip ignores the program, so the outcome has to be
    // read from the array itself.
    ASSERT_EQ(mtd_write(mtd, loff_t(size - 512), zeros.size(), &done, zeros.data()), 0);
    ASSERT_EQ(mtd_write(mtd, 0, zeros.size(), &done, zeros.data()), 0);
    EXPECT_EQ(r.mem[0][size - 1], 0xff);
    EXPECT_EQ(r.mem[0][0], 0x00);
}

TEST(Protection, WriteProtectPinWithSrwdFailsTheReadBack)
{
    rig r;
    host_spinor* chip = r.attach(0, w25q128jv());
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    ASSERT_EQ(mtd_lock(&nor->mtd, loff_t(16 * MiB - 256 * KiB), 256 * KiB), 0);
    ASSERT_EQ(chip->sr1 & 0x80, 0x80) << "SRWD set with the lock";
    // With SRWD set, the asserted pin makes the chip ignore status register writes. The unlock
    // writes 0x00 but reads back 0x84, and that difference becomes -EIO.
    chip->wp = true;
    EXPECT_EQ(mtd_unlock(&nor->mtd, 0, 16 * MiB), -EIO);
    EXPECT_EQ(chip->sr1, 0x84) << "the chip kept its protection";
    chip->wp = false;
    // The same call succeeds once the pin is released, so the failure left nothing stuck in the
    // driver.
    EXPECT_EQ(mtd_unlock(&nor->mtd, 0, 16 * MiB), 0);
    EXPECT_EQ(chip->sr1, 0x00);
}

TEST(Protection, ChipWithoutTbLeavesBitFiveAlone)
{
    rig r;
    host_spinor* chip = r.attach(0, chip_type("m25p80", {0x20, 0x20, 0x14}, 1 * MiB, 0));
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    ASSERT_EQ(nor->flags & SNOR_F_HAS_SR_TB, 0u);
    // Set after the probe, directly in the model. On this part bit 5 is not TB, so locking and
    // unlocking must carry it through unchanged: 0x80 + 0x20 + 0x04 = 0xa4, then back to 0x20.
    chip->sr1 = 0x20;
    // 16 sectors, six usable values: the smallest range is one sector.
    ASSERT_EQ(mtd_lock(&nor->mtd, loff_t(1 * MiB - 64 * KiB), 64 * KiB), 0);
    EXPECT_EQ(chip->sr1, 0xa4);
    EXPECT_EQ(mtd_lock(&nor->mtd, 0, 64 * KiB), -EINVAL) << "no bottom protection without TB";
    ASSERT_EQ(mtd_unlock(&nor->mtd, 0, 1 * MiB), 0);
    EXPECT_EQ(chip->sr1, 0x20);
}

TEST(Protection, VolatileProtectionIsLiftedAtProbe)
{
    rig r;
    host_spinor* chip =
        r.attach(0, chip_type("sst25vf016b", {0xbf, 0x25, 0x41}, 2 * MiB, HOST_SPINOR_SST_AAI, 256, 65536, 64 * KiB));
    // Must be set before r.up(), because it is the probe that has to clear the three BP bits.
    chip->sr1 = 0x1c;  // power-up state: everything protected
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    EXPECT_EQ(chip->sr1 & 0x1c, 0);
}

// ---- OTP -----------------------------------------------------------------------

host_spinor_type w25q32dw()
{
    return chip_type("w25q32dw", {0xef, 0x60, 0x16}, 4 * MiB, HOST_SPINOR_CR | HOST_SPINOR_TB | HOST_SPINOR_SECR);
}

TEST(Otp, RegionsReadAsOneArea)
{
    rig r;
    host_spinor* chip = r.attach(2, w25q32dw());
    // The three registers hold different data: offset 0 reads 0, 100 and 200 in turn, so bytes
    // taken from the wrong register are noticed.
    for (unsigned reg = 0; reg < 3; reg++)
        for (unsigned i = 0; i < 256; i++)
            chip->secr[reg][i] = u8(reg * 100 + i);
    r.up();
    spi_nor* nor = r.nor(2);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    mtd_device* mtd = &nor->mtd;

    otp_region_info info[3] = {};
    size_t retlen = 0;
    ASSERT_EQ(mtd_get_user_prot_info(mtd, sizeof info, &retlen, info), 0);
    ASSERT_EQ(retlen, sizeof info);
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(info[i].start, i * 256);
        EXPECT_EQ(info[i].length, 256u);
        EXPECT_EQ(info[i].locked, 0u);
    }
    // 24 bytes cannot hold all three entries, and the call fails instead of returning a shortened
    // list.
    EXPECT_EQ(mtd_get_user_prot_info(mtd, 24, &retlen, info), -ENOSPC);

    // Forgets the probe's commands, so that the reads collected below belong to this one request.
    host_spinor_clear_log(chip);
    std::vector<u8> got(300);
    retlen = 0;
    // Bytes 200 to 499 of the joined area: 56 from the end of region 0 and 244 from region 1.
    ASSERT_EQ(mtd_read_user_prot_reg(mtd, 200, got.size(), &retlen, got.data()), 0);
    ASSERT_EQ(retlen, 300u);
    for (unsigned i = 0; i < 300; i++) {
        unsigned f = 200 + i;
        ASSERT_EQ(got[i], u8((f / 256) * 100 + f % 256)) << i;
    }
    std::vector<std::pair<u32, u32>> reads;
    for (unsigned i = 0; i < chip->log_len; i++)
        if (chip->log[i] == 0x48)
            reads.push_back({chip->log_addr[i], chip->log_bytes[i]});
    // Region n starts at chip address (n + 1) << 12, so offset 200 of region 0 is 0x1000 + 0xc8 =
    // 0x10c8, and region 1 starts at 0x2000.
    EXPECT_EQ(reads, (std::vector<std::pair<u32, u32>>{{0x10c8, 56}, {0x2000, 244}}));
    // Past the end: nothing.
    retlen = 0;
    // The area is 3 * 256 = 768 bytes, so 68 remain after 700. The read is cut short and still
    // returns 0.
    EXPECT_EQ(mtd_read_user_prot_reg(mtd, 700, 200, &retlen, got.data()), 0);
    EXPECT_EQ(retlen, 68u);
}

TEST(Otp, LockIsPermanentAndLockedRegionsRefuseChanges)
{
    rig r;
    host_spinor* chip = r.attach(2, w25q32dw());
    r.up();
    spi_nor* nor = r.nor(2);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    mtd_device* mtd = &nor->mtd;

    u8 data[20];
    std::memset(data, 0x3c, sizeof data);
    size_t retlen = 0;
    // Offset 266 is byte 10 of region 1, and the 20 bytes end inside that region.
    ASSERT_EQ(mtd_write_user_prot_reg(mtd, 266, sizeof data, &retlen, data), 0);
    EXPECT_EQ(retlen, sizeof data);
    EXPECT_EQ(chip->secr[1][10], 0x3c);

    EXPECT_EQ(mtd_lock_user_prot_reg(mtd, 256, 100), -EINVAL) << "whole regions only";
    ASSERT_EQ(mtd_lock_user_prot_reg(mtd, 256, 256), 0);
    // The mask covers the lock bits of all three regions, so this also checks that regions 0 and 2
    // stayed unlocked.
    EXPECT_EQ(chip->sr2 & 0x38, 0x10) << "LB2";

    otp_region_info info[3] = {};
    ASSERT_EQ(mtd_get_user_prot_info(mtd, sizeof info, &retlen, info), 0);
    EXPECT_EQ(info[0].locked, 0u);
    EXPECT_EQ(info[1].locked, 1u);

    retlen = 0;
    // Bytes 250 to 269 start in unlocked region 0 and end in locked region 1. The request is
    // refused as a whole before its first six bytes are programmed.
    EXPECT_EQ(mtd_write_user_prot_reg(mtd, 250, sizeof data, &retlen, data), -EROFS) << "touches region 1";
    EXPECT_EQ(retlen, 0u);
    EXPECT_EQ(chip->secr[0][250], 0xff) << "nothing was programmed";
    EXPECT_EQ(mtd_erase_user_prot_reg(mtd, 256, 256), -EROFS);
    EXPECT_EQ(chip->secr[1][10], 0x3c);

    // Region 0 still takes a write and an erase, so the lock applies to its own region alone.
    ASSERT_EQ(mtd_write_user_prot_reg(mtd, 0, sizeof data, &retlen, data), 0);
    ASSERT_EQ(mtd_erase_user_prot_reg(mtd, 0, 256), 0);
    EXPECT_EQ(chip->secr[0][0], 0xff);

    // The lock bit cannot be cleared: the register write fails its read-back.
    {
        // This calls the driver's internal helper directly, so the test takes the lock itself; the
        // braces release it again before the last check.
        mutex_guard guard(&nor->lock);
        EXPECT_EQ(spi_nor_write_16bit_cr_and_check(nor, 0), -EIO);
    }
    EXPECT_EQ(chip->sr2 & 0x10, 0x10);
}

}  // namespace
