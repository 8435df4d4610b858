// The AMD/Fujitsu command set on chip models: reads, writes and erases
// against a byte array with the flash rules for each chip and bus layout;
// the command sequences of word and buffer programs; boot-block geometry;
// suspend during an erase, the reboot reset and power cuts.
#include <atomic>

#include <orvek/delay.h>
#include <orvek/reboot.h>

#include "nor_rig.h"
#include "support/run_in_task.h"

namespace nortest {
namespace {

// An AMD chip with a 32-byte write buffer (interleave 1 on a 16-bit bank).
constexpr host_cfi_chip_type amd_buffer32 = {"amd_buffer32", 0x0002, 0x01, 0x1234, 22, 5, 6, 7, 9, 4, 4, 4, 1,
                                             {{64, 0x10000}}, '3', 0, 0, 1, false, {0, 0}, 2};

class AmdLayouts : public ::testing::TestWithParam<layout> {};

TEST_P(AmdLayouts, RandomIoFollowsFlashRules)
{
    nor_rig rig(GetParam());
    ASSERT_TRUE(rig.probe());
    std::mt19937 rnd(11);
    const u32 eb = rig.mtd->erasesize;
    const u64 base = rig.mtd->size - 4 * u64(eb);
    std::vector<u8> buf(4096);
    for (int round = 0; round < 40; ++round) {
        u64 ofs = base + rnd() % (4 * eb - 4096);
        size_t len = 1 + rnd() % 700;
        switch (rnd() % 3) {
        case 0:
            for (size_t i = 0; i < len; ++i)
                buf[i] = u8(rnd());
            ASSERT_EQ(rig.write(ofs, buf.data(), len), 0);
            break;
        case 1:
            ASSERT_EQ(rig.read(ofs, len, buf.data()), 0);
            ASSERT_EQ(std::memcmp(buf.data(), &rig.shadow[ofs], len), 0) << std::hex << ofs << "+" << len;
            break;
        default:
            ASSERT_EQ(rig.erase(base + (rnd() % 4) * eb, eb), 0);
            break;
        }
    }
    EXPECT_TRUE(rig.matches_shadow());
}

const layout amd_layouts[] = {
    {&host_cfi_s29gl256p, 1, 2, false},
    {&host_cfi_mx29lv640eb, 1, 2, false},
    {&host_cfi_mx29lv640eb, 2, 1, false},
    {&host_cfi_m29ew, 2, 2, false},
    {&host_cfi_m29ew, 1, 2, true},
    {&amd_buffer32, 1, 2, false},
};
INSTANTIATE_TEST_SUITE_P(Chips, AmdLayouts, ::testing::ValuesIn(amd_layouts),
                         [](const auto& info) { return layout_name(info.param); });

std::vector<std::pair<u32, u32>> programs(const nor_rig& rig)
{
    // The words after each program command (0xa0 at the unlock address).
    std::vector<std::pair<u32, u32>> out;
    auto cmds = rig.commands();
    for (size_t i = 0; i + 1 < cmds.size(); ++i)
        if (cmds[i].second == 0xa0)
            out.push_back(cmds[i + 1]);
    return out;
}

TEST(AmdWordWrite, ThreeBytesAtOffsetOneMergeTheOldByte)
{
    nor_rig rig({&host_cfi_mx29lv640eb, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    const u8 first = 0x7e;
    ASSERT_EQ(rig.write(0, &first, 1), 0);
    host_cfi_flash_clear_log(&rig.f);
    const u8 data[3] = {0x11, 0x22, 0x33};
    ASSERT_EQ(rig.write(1, data, 3), 0);
    std::vector<std::pair<u32, u32>> want = {{0, 0x7e11}, {2, 0x2233}};
    EXPECT_EQ(programs(rig), want);
    EXPECT_TRUE(rig.matches_shadow());
}

TEST(AmdWordWrite, EqualDataIssuesNoProgram)
{
    nor_rig rig({&host_cfi_mx29lv640eb, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    std::vector<u8> ff(16, 0xff);
    host_cfi_flash_clear_log(&rig.f);
    ASSERT_EQ(rig.write(0x100, ff.data(), ff.size()), 0);
    EXPECT_TRUE(programs(rig).empty());
}

TEST(AmdBufferWrite, AlignedWriteUsesTwoBufferPrograms)
{
    nor_rig rig({&amd_buffer32, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    std::vector<u8> data(64);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = u8(i * 3);
    host_cfi_flash_clear_log(&rig.f);
    ASSERT_EQ(rig.write(0x1000, data.data(), data.size()), 0);
    auto cmds = rig.commands();
    std::vector<std::pair<u32, u32>> starts;  // (address, count) after each 0x25
    int confirms = 0;
    for (size_t i = 0; i + 1 < cmds.size(); ++i) {
        if (cmds[i].second == 0x25)
            starts.push_back(cmds[i + 1]);
        confirms += cmds[i].second == 0x29;
    }
    confirms += cmds.back().second == 0x29;
    EXPECT_EQ(starts, (std::vector<std::pair<u32, u32>>{{0x1000, 15}, {0x1020, 15}}));
    EXPECT_EQ(confirms, 2);
    EXPECT_TRUE(rig.matches_shadow());
}

TEST(AmdBufferWrite, ExtendedIdentifierPartsUseWordPrograms)
{
    nor_rig rig({&host_cfi_s29gl256p, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    EXPECT_EQ(rig.cfi()->chip_id, 0x2201);
    std::vector<u8> data(64, 0x5a);
    host_cfi_flash_clear_log(&rig.f);
    ASSERT_EQ(rig.write(0, data.data(), data.size()), 0);
    for (auto& c : rig.commands())
        EXPECT_NE(c.second, 0x25u);
    EXPECT_EQ(programs(rig).size(), 32u);
}

TEST(AmdErase, OffBoundaryRefusedBeforeAnyCommand)
{
    nor_rig rig({&host_cfi_mx29lv640eb, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    host_cfi_flash_clear_log(&rig.f);
    EXPECT_EQ(rig.erase(0x1000, 0x2000), -EINVAL);
    EXPECT_EQ(rig.erase(0x10000, 0x8000), -EINVAL);
    EXPECT_EQ(rig.f.log_len, 0u);
}

TEST(AmdGeometry, BootBlocks)
{
    {
        nor_rig bottom({&host_cfi_mx29lv640eb, 1, 2, false});
        ASSERT_TRUE(bottom.probe());
        ASSERT_EQ(bottom.mtd->numeraseregions, 2);
        EXPECT_EQ(bottom.mtd->eraseregions[0].erasesize, 0x2000u);
        EXPECT_EQ(bottom.mtd->eraseregions[0].numblocks, 8u);
        EXPECT_EQ(bottom.mtd->erasesize, 0x10000u);
        // Small blocks erase one by one at the bottom.
        ASSERT_EQ(bottom.erase(0x2000, 0x2000), 0);
        EXPECT_TRUE(bottom.matches_shadow());
    }

    console_capture cap;
    nor_rig top({&host_cfi_mx29lv640et, 1, 2, false});
    ASSERT_TRUE(top.probe());
    EXPECT_NE(log_text.find("Swapping erase regions for top-boot CFI table."), std::string::npos);
    ASSERT_EQ(top.mtd->numeraseregions, 2);
    EXPECT_EQ(top.mtd->eraseregions[0].erasesize, 0x10000u);
    EXPECT_EQ(top.mtd->eraseregions[0].numblocks, 127u);
    EXPECT_EQ(top.mtd->eraseregions[1].offset, 127u * 0x10000);
    const u8 data[4] = {1, 2, 3, 4};
    const u64 last_small = top.mtd->size - 0x2000;
    ASSERT_EQ(top.write(last_small, data, 4), 0);
    ASSERT_EQ(top.erase(last_small, 0x2000), 0);
    EXPECT_TRUE(top.matches_shadow());
}

TEST(AmdPanicWrite, WritesWithoutLocksAndSkipsEqualWords)
{
    nor_rig rig({&host_cfi_mx29lv640eb, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    ASSERT_NE(rig.mtd->_panic_write, nullptr);
    const char msg[] = "panic: the last words";
    size_t retlen = 0;
    ASSERT_EQ(rig.mtd->_panic_write(rig.mtd, 0x20001, sizeof msg, &retlen, reinterpret_cast<const u8*>(msg)), 0);
    EXPECT_EQ(retlen, sizeof msg);
    for (size_t i = 0; i < sizeof msg; ++i)
        rig.shadow[0x20001 + i] &= u8(msg[i]);
    EXPECT_TRUE(rig.matches_shadow());
    // The same data again: nothing to program.
    host_cfi_flash_clear_log(&rig.f);
    retlen = 0;
    ASSERT_EQ(rig.mtd->_panic_write(rig.mtd, 0x20001, sizeof msg, &retlen, reinterpret_cast<const u8*>(msg)), 0);
    EXPECT_TRUE(programs(rig).empty());
}

TEST(AmdPanicWrite, WaitsOutAProgramThatWasRunning)
{
    nor_rig rig({&host_cfi_mx29lv640eb, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    // A word program left running by the stopped system.
    map_info* map = &rig.map;
    cfi_array* cfi = rig.cfi();
    cfi_send_gen_cmd(0xaa, 0x555, 0, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, 0x2aa, 0, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0xa0, 0x555, 0, map, cfi, cfi->device_type, nullptr);
    map_write(map, map_word{{0x1234}}, 0x100);
    rig.shadow[0x100] &= 0x12;
    rig.shadow[0x101] &= 0x34;
    const u8 data[2] = {0x56, 0x78};
    size_t retlen = 0;
    ASSERT_EQ(rig.mtd->_panic_write(rig.mtd, 0x200, 2, &retlen, data), 0);
    rig.shadow[0x200] &= 0x56;
    rig.shadow[0x201] &= 0x78;
    EXPECT_TRUE(rig.matches_shadow());
}

TEST(AmdSuspend, RefusedWhileErasingThenAccepted)
{
    nor_rig rig({&host_cfi_m29ew, 1, 2, false});
    rig.f.erase_ns_override = 1000000000ull;
    ASSERT_TRUE(rig.probe());
    int ret = 1;
    worker w([&] { ret = rig.erase(0, rig.mtd->erasesize); });
    msleep(100);
    EXPECT_EQ(rig.mtd->_suspend(rig.mtd), -EAGAIN);
    // A read waits for the erase instead of suspending it.
    u8 b[2];
    u64 start = sched_clock();
    ASSERT_EQ(rig.read(0x40000, 2, b), 0);
    EXPECT_GE(sched_clock() - start, 800000000ull);
    w.join();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(rig.mtd->_suspend(rig.mtd), 0);
    rig.mtd->_resume(rig.mtd);
    EXPECT_EQ(rig.read(0, 2, b), 0);
    EXPECT_TRUE(rig.matches_shadow());
}

TEST(AmdReboot, EveryLaterAccessFails)
{
    nor_rig rig({&host_cfi_s29gl256p, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    rig.mtd->reboot_notifier.notifier_call(&rig.mtd->reboot_notifier, SYS_RESTART, nullptr);
    u8 buf[4] = {};
    EXPECT_EQ(rig.read(0, 4, buf), -EIO);
    EXPECT_EQ(rig.write(0, buf, 4), -EIO);
    EXPECT_EQ(rig.erase(0, rig.mtd->erasesize), -EIO);
}

TEST(AmdPowerCut, OtherBlocksKeepTheirContents)
{
    nor_rig rig({&host_cfi_mx29lv640eb, 1, 2, false});
    rig.f.erase_ns_override = 1000000000ull;
    ASSERT_TRUE(rig.probe());
    const u32 eb = 0x10000;
    std::vector<u8> data(32, 0x11);
    for (int b = 1; b < 5; ++b)
        ASSERT_EQ(rig.write(u64(b) * eb, data.data(), data.size()), 0);
    std::vector<u8> before(rig.f.data, rig.f.data + rig.f.size);
    int ret = 1;
    worker w([&] { ret = rig.erase(2 * eb, eb); });
    msleep(300);
    host_cfi_flash_power_cut(&rig.f);
    w.join();
    for (u32 ofs = 0; ofs < rig.f.size; ofs += eb) {
        if (ofs != 2 * eb) {
            EXPECT_EQ(std::memcmp(rig.f.data + ofs, before.data() + ofs, eb), 0) << ofs;
        }
    }
}

}  // namespace
}  // namespace nortest
