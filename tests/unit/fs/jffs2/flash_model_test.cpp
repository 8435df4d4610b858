// The chip models the JFFS2 tests run on: NAND pages take one program each
// until erased, a cut program or erase lands partly and fails every later
// call, and a snapshot mounts on a fresh chip.
#include "jffs2_support.h"

namespace {

using namespace jffs2_test;

TEST(flash_model, nand_page_takes_one_program_until_erased)
{
    in_task([] {
        flash_model::chip chip(flash_model::nand(4 * 0x20000));
        std::vector<u8> page(2048, 0x5a);
        size_t retlen;
        EXPECT_EQ(mtd_write(&chip.mtd, 2048, 2048, &retlen, page.data()), 0);
        EXPECT_EQ(mtd_write(&chip.mtd, 2048, 2048, &retlen, page.data()), -EIO);
        erase_info ei{};
        ei.addr = 0;
        ei.len = 0x20000;
        EXPECT_EQ(mtd_erase(&chip.mtd, &ei), 0);
        EXPECT_EQ(chip.data[2048], 0xff);
        EXPECT_EQ(mtd_write(&chip.mtd, 2048, 2048, &retlen, page.data()), 0);
        EXPECT_EQ(chip.programs, 2u);
        EXPECT_EQ(chip.erases, 1u);
    });
}

TEST(flash_model, cut_operations_land_partly_and_stop_the_chip)
{
    in_task([] {
        {
            flash_model::chip chip(flash_model::nor(2 * 0x10000));
            chip.cut_at_program = 2;
            std::vector<u8> zeros(64, 0);
            size_t retlen;
            EXPECT_EQ(mtd_write(&chip.mtd, 0, 64, &retlen, zeros.data()), 0);
            EXPECT_EQ(mtd_write(&chip.mtd, 64, 64, &retlen, zeros.data()), -EIO);
            EXPECT_EQ(chip.data[64 + 31], 0);
            EXPECT_EQ(chip.data[64 + 32], 0xff);
            std::vector<u8> buf(4);
            EXPECT_EQ(mtd_read(&chip.mtd, 0, 4, &retlen, buf.data()), -EIO);
            // The medium as left mounts on a fresh chip.
            flash_model::chip fresh(flash_model::nor(2 * 0x10000));
            fresh.restore(chip.snapshot());
            EXPECT_EQ(fresh.data[64 + 31], 0);
            EXPECT_EQ(mtd_read(&fresh.mtd, 0, 4, &retlen, buf.data()), 0);
        }
        {
            flash_model::chip chip(flash_model::nor(2 * 0x10000));
            std::fill(chip.data.begin(), chip.data.end(), 0);
            chip.cut_at_erase = 1;
            erase_info ei{};
            ei.addr = 0x10000;
            ei.len = 0x10000;
            EXPECT_EQ(mtd_erase(&chip.mtd, &ei), -EIO);
            EXPECT_EQ(chip.data[0x10000 + 0x7fff], 0xff);
            EXPECT_EQ(chip.data[0x10000 + 0x8000], 0);
        }
        {
            // Writes of 16 bytes at a time.
            flash_model::chip chip(flash_model::nor(0x10000, 0x10000, 16));
            std::vector<u8> b(32, 0);
            size_t retlen;
            EXPECT_EQ(mtd_write(&chip.mtd, 4, 16, &retlen, b.data()), -EINVAL);
            EXPECT_EQ(mtd_write(&chip.mtd, 16, 32, &retlen, b.data()), 0);
        }
    });
}

}  // namespace
