// The CAM map of low memory: entry sizes, the MAS images, and translation
// through the block map.
#include <gtest/gtest.h>

#include <orvek/arch/mmu.h>
#include <orvek/pte.h>
#include <orvek/start.h>

#include <vector>

#include "fakes.h"

namespace {

std::vector<unsigned long> map_sizes_mb(unsigned long ram)
{
    mm_fakes::reset();
    unsigned long mapped = orvek::map_mem_in_cams_addr(0, ram, orvek::CAM_MAX_LOWMEM, false, true);
    std::vector<unsigned long> sizes;
    unsigned long total = 0;
    for (int i = 0; i < orvek::cam_count; ++i) {
        unsigned long sz = orvek::cam_ranges[i].limit - orvek::cam_ranges[i].start + 1;
        sizes.push_back(sz >> 20);
        total += sz;
    }
    EXPECT_EQ(mapped, total);
    return sizes;
}

TEST(CamMap, SizesFollowAlignmentAndPowersOfFour)
{
    struct Case {
        unsigned long ram_mb;
        std::vector<unsigned long> sizes_mb;
    } cases[] = {
        {64, {16, 16, 16, 16}},
        {128, {16, 16, 16, 16, 64}},
        {256, {16, 16, 16, 16, 64, 64, 64}},
        {512, {16, 16, 16, 16, 64, 64, 64, 256}},
        {96, {16, 16, 16, 16, 16, 16}},
        {80, {16, 16, 16, 16, 16}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(map_sizes_mb(c.ram_mb << 20), c.sizes_mb) << c.ram_mb << " MB";
}

TEST(CamMap, WithoutProtectionTheTextHasNoEntriesOfItsOwn)
{
    // "rodata=off": the 16 MB boundary goes, the entries only follow the
    // alignment and the RAM left.
    orvek::ro_protection_enabled = false;
    EXPECT_EQ(map_sizes_mb(128ul << 20), (std::vector<unsigned long>{64, 64}));
    EXPECT_EQ(map_sizes_mb(256ul << 20), (std::vector<unsigned long>{256}));
    orvek::ro_protection_enabled = true;
}

TEST(CamMap, NineEntriesLeaveARemainder)
{
    // 124 MB: four 16 MB text and data entries, three more of 16 MB, then
    // 4 MB pieces; the ninth entry ends the map 4 MB short.
    mm_fakes::reset();
    unsigned long mapped = orvek::map_mem_in_cams_addr(0, 124ul << 20, orvek::CAM_MAX_LOWMEM, false, true);
    EXPECT_EQ(orvek::cam_count, 9);
    EXPECT_EQ(mapped, 120ul << 20);
}

TEST(CamMap, CalcCamSzRoundsToEvenExponents)
{
    mm_fakes::reset();
    EXPECT_EQ(orvek::calc_cam_sz(48ul << 20, 0xc1000000, 0x01000000), 16ul << 20);
    EXPECT_EQ(orvek::calc_cam_sz(256ul << 20, 0xc0000000, 0), 256ul << 20);
    // An odd alignment (32 MB) is rounded down to the 16 MB power of four.
    EXPECT_EQ(orvek::calc_cam_sz(256ul << 20, 0xc2000000, 0x02000000), 16ul << 20);
    // The core's largest page bounds the entry.
    mm_fakes::hw.tlb1cfg = 0x00090010;  // 4^9 KB = 256 MB
    EXPECT_EQ(orvek::calc_cam_sz(1024ul << 20, 0xc0000000, 0), 256ul << 20);
}

TEST(CamMap, InitialEntriesAreProtectedAndExecutableThenTextIsReadOnly)
{
    mm_fakes::reset();
    orvek::map_mem_in_cams_addr(0, 128ul << 20, orvek::CAM_MAX_LOWMEM, false, true);
    ASSERT_EQ(mm_fakes::hw.calls.back(), "loadcam 0 5 9");
    const orvek::cam_entry& e = orvek::cam_entries[1];
    EXPECT_EQ(e.MAS0, 0x10000000u | (1u << 16) | 2u);
    EXPECT_EQ(e.MAS1, 0xc0000000u | (14u << 7));  // 16 MB: log2 24 - 10
    EXPECT_EQ(e.MAS2, 0xc1000000u);
    EXPECT_EQ(e.MAS3, 0x01000000u | 0x15u);  // SR SW SX
    orvek::lowmem_limit = 128ul << 20;
    orvek::mmu_mark_rodata_ro();
    EXPECT_EQ(mm_fakes::hw.calls.back(), "loadcam 0 5 0");
    EXPECT_EQ(orvek::cam_entries[0].MAS3 & 0x3f, 0x11u);  // text: SR SX
    EXPECT_EQ(orvek::cam_entries[4].MAS3 & 0x3f, 0x05u);  // data: SR SW
}

TEST(CamMap, UserProtectionGrantsUserRights)
{
    mm_fakes::reset();
    orvek::settlbcam(3, 0x10000000, 0x20000000, 1ul << 20, 0x17);  // present, user, rw, exec
    EXPECT_EQ(orvek::cam_entries[3].MAS3, 0x20000000u | 0x01u | 0x04u | 0x02u | 0x08u | 0x20u);
}

TEST(CamMap, BlockTranslationCoversFirstAndLastByte)
{
    mm_fakes::reset();
    orvek::map_mem_in_cams_addr(0x10000000, 128ul << 20, orvek::CAM_MAX_LOWMEM, false, true);
    EXPECT_EQ(orvek::v_block_mapped(0xc0000000), 0x10000000u);
    EXPECT_EQ(orvek::v_block_mapped(0xc7ffffff), 0x17ffffffu);
    EXPECT_EQ(orvek::v_block_mapped(0xc8000000), 0u);
    EXPECT_EQ(orvek::p_block_mapped(0x17ffffff), 0xc7ffffffu);
    EXPECT_EQ(orvek::p_block_mapped(0x18000000), 0u);
    EXPECT_EQ(orvek::p_block_mapped(0x0fffffff), 0u);
    EXPECT_EQ(orvek::mmu_mapin_ram(0, 0), 128ul << 20);
}

TEST(CamMap, DryRunWritesNothing)
{
    mm_fakes::reset();
    orvek::cam_count = 0;
    EXPECT_EQ(orvek::map_mem_in_cams_addr(0, 256ul << 20, orvek::CAM_MAX_LOWMEM, true, true), 256ul << 20);
    EXPECT_EQ(orvek::cam_count, 0);
    EXPECT_TRUE(mm_fakes::hw.calls.empty());
}

}  // namespace
