// The AMD/Fujitsu command set on chip models: reads, writes and erases
// against a byte array with the flash rules for each chip and bus layout;
// the command sequences of word and buffer programs; boot-block geometry;
// suspend during an erase, the reboot reset and power cuts; sector
// protection bits, Atmel and firmware-hub locks, the secure silicon and the
// one-time-programmable regions.
#include <atomic>

#include <orvek/delay.h>
#include <orvek/of.h>
#include <orvek/reboot.h>

#include "nor_rig.h"
#include "support/run_in_task.h"

namespace nortest {
namespace {

// An AMD chip with a 32-byte write buffer (interleave 1 on a 16-bit bank).
constexpr host_cfi_chip_type amd_buffer32 = {"amd_buffer32", 0x0002, 0x01, 0x1234, 22, 5, 6, 7, 9, 4, 4, 4, 1,
                                             {{64, 0x10000}}, '3', 0, 0, 1, false, {0, 0}, 2};

// An AMD chip with a status register (extended table 1.5, software features 1).
constexpr host_cfi_chip_type amd_status = {"amd_status", 0x0002, 0x01, 0x2801, 22, 5, 6, 7, 9, 4, 4, 4, 1,
                                           {{32, 0x20000}}, '5', 0, 0, 1, false, {0, 0}, 2, HOST_CFI_STATUS_REG};

// The fixture holds no state: a test builds its own nor_rig from the layout parameter, so nothing
// programmed under one layout carries over to the next.
class AmdLayouts : public ::testing::TestWithParam<layout> {};

// Forty random steps go to the driver and, when they succeed, to the rig's shadow array. A write
// may hit words programmed earlier with no erase between; the shadow ANDs the bytes in that case,
// as the chip has to. The generator has a fixed seed, so a failing sequence repeats exactly.
TEST_P(AmdLayouts, RandomIoFollowsFlashRules)
{
    nor_rig rig(GetParam());
    ASSERT_TRUE(rig.probe());
    std::mt19937 rnd(11);
    const u32 eb = rig.mtd->erasesize;
    // The work stays in the last four blocks. The bottom-boot chip has its small blocks at the
    // start, so up here one step of erasesize is one whole block. For amd_buffer32 that is
    // 0x400000 - 4 * 0x10000 = 0x3c0000.
    const u64 base = rig.mtd->size - 4 * u64(eb);
    std::vector<u8> buf(4096);
    for (int round = 0; round < 40; ++round) {
        // The start stays 4096 bytes clear of the end while the length is at most 700, so a read
        // or write cannot run off the device.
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
    // The whole array is compared, not just the four blocks, so a program or erase that landed
    // elsewhere is caught too.
    EXPECT_TRUE(rig.matches_shadow());
}

// The fields are chip, interleave, device width in bytes and little-endian bus. The bank width is
// interleave times width: {1, 2} is one 16-bit chip, {2, 1} two 8-bit chips side by side on the
// same 16-bit bus, {2, 2} a 32-bit bus.
const layout amd_layouts[] = {
    {&host_cfi_s29gl256p, 1, 2, false},
    {&host_cfi_mx29lv640eb, 1, 2, false},
    {&host_cfi_mx29lv640eb, 2, 1, false},
    {&host_cfi_m29ew, 2, 2, false},
    {&host_cfi_m29ew, 1, 2, true},
    {&amd_buffer32, 1, 2, false},
    {&amd_status, 1, 2, false},
    {&amd_status, 2, 1, false},
};
// GoogleTest needs a distinct name for each parameter. layout_name builds it from chip, layout and
// byte order, so the two m29ew entries come out with different endings, 2x16 and 1x16_le.
INSTANTIATE_TEST_SUITE_P(Chips, AmdLayouts, ::testing::ValuesIn(amd_layouts),
                         [](const auto& info) { return layout_name(info.param); });

// Reads, writes and panic writes that cross from one chip set to the next
// (these chips check what they programmed: the two writes cross different
// boundaries).
class AmdChipBoundary : public ::testing::TestWithParam<layout> {};

// Three chip sets give two inner boundaries: the normal write crosses the first and the panic
// write the second, so neither programs over the other's data.
TEST_P(AmdChipBoundary, ReadsAndWritesCrossIt)
{
    nor_rig rig(GetParam());
    ASSERT_TRUE(rig.probe());
    ASSERT_EQ(rig.cfi()->numchips, 3);
    // chipshift is the base-2 logarithm of one chip set's size, so this is the offset at which the
    // second set starts.
    const u64 boundary = u64(1) << rig.cfi()->chipshift;
    std::vector<u8> data(75);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = u8(0xa5 ^ (i * 7));
    // Of the 75 bytes, 37 lie below the boundary and 38 above. The odd start also makes the first
    // bus word a partial one.
    ASSERT_EQ(rig.write(boundary - 37, data.data(), data.size()), 0);

    const char msg[] = "panic: across the chip sets";
    // The message is 28 bytes with its terminator: 11 go to the second chip set and 17 to the
    // third.
    const u64 pofs = 2 * boundary - 11;
    size_t retlen = 0;
    ASSERT_EQ(rig.mtd->_panic_write(rig.mtd, loff_t(pofs), sizeof msg, &retlen, reinterpret_cast<const u8*>(msg)), 0);
    EXPECT_EQ(retlen, sizeof msg);
    // The panic write is called on the device directly, not through rig.write, so the shadow has
    // to be updated by hand.
    for (size_t i = 0; i < sizeof msg; ++i)
        rig.shadow[pofs + i] &= u8(msg[i]);

    // Each read covers 45 bytes below a boundary and 50 above. That takes in all of the data
    // written there and some untouched bytes on both sides.
    for (u64 ofs : {boundary - 45, 2 * boundary - 45}) {
        std::vector<u8> got(95);
        ASSERT_EQ(rig.read(ofs, got.size(), got.data()), 0);
        EXPECT_EQ(std::memcmp(got.data(), &rig.shadow[ofs], got.size()), 0);
    }
    EXPECT_TRUE(rig.matches_shadow());
}

const layout amd_boundary_layouts[] = {
    {&host_cfi_mx29lv640eb, 1, 2, false, 3},
    {&amd_buffer32, 1, 2, false, 3},
};
INSTANTIATE_TEST_SUITE_P(Chips, AmdChipBoundary, ::testing::ValuesIn(amd_boundary_layouts),
                         [](const auto& info) { return layout_name(info.param); });

// The two failures must be told apart by the status in the log: 90 and a0 are hexadecimal, share
// bit 7, and differ in bit 4 for the program and bit 5 for the erase.
TEST(AmdStatusRegister, FailuresAreReportedWithTheirBits)
{
    nor_rig rig({&amd_status, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    const u8 data[2] = {0x12, 0x34};
    ASSERT_EQ(rig.write(0x100, data, 2), 0);
    rig.f.readonly = true;  // every program and erase now fails
    {
        // Constructing the capture empties log_text, so each block searches only the messages of
        // its own operation.
        console_capture cap;
        EXPECT_EQ(rig.write(0x200, data, 2), -EIO);
        EXPECT_NE(log_text.find("nor-test program operation failed, status 90"), std::string::npos) << log_text;
    }
    {
        console_capture cap;
        EXPECT_EQ(rig.erase(0, rig.mtd->erasesize), -EIO);
        EXPECT_NE(log_text.find("nor-test erase operation failed, status a0"), std::string::npos) << log_text;
    }
    rig.f.readonly = false;
    // The failed calls left the shadow alone, because the rig updates it on success only. A
    // working erase here shows that the chip takes commands again after both errors, and the
    // comparison that the refused program changed nothing.
    ASSERT_EQ(rig.erase(0, rig.mtd->erasesize), 0);
    EXPECT_TRUE(rig.matches_shadow());
}

// Lists the programs in the log as (bus offset, data word) pairs. Commands are recognised by value
// alone, so a test using this must not write a data word equal to 0xa0, and must clear the log
// first if earlier programs are not to count.
std::vector<std::pair<u32, u32>> programs(const nor_rig& rig)
{
    // The words after each program command (0xa0 at the unlock address).
    std::vector<std::pair<u32, u32>> out;
    auto cmds = rig.commands();
    // The bound is i + 1, not size() - 1, so an empty log gives no iterations instead of wrapping
    // around, and a trailing command without data is skipped.
    for (size_t i = 0; i + 1 < cmds.size(); ++i)
        if (cmds[i].second == 0xa0)
            out.push_back(cmds[i + 1]);
    return out;
}

// The first write leaves 0x7e in byte 0. The next one starts at byte 1, so the driver has to fill
// the other half of that word with the old byte: 0x7e and 0x11 make 0x7e11 on this big-endian bus,
// and 0x22 and 0x33 make the whole word 0x2233 at offset 2.
TEST(AmdWordWrite, ThreeBytesAtOffsetOneMergeTheOldByte)
{
    nor_rig rig({&host_cfi_mx29lv640eb, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    const u8 first = 0x7e;
    ASSERT_EQ(rig.write(0, &first, 1), 0);
    // Without this the program of the first byte would show up in the list compared below.
    host_cfi_flash_clear_log(&rig.f);
    const u8 data[3] = {0x11, 0x22, 0x33};
    ASSERT_EQ(rig.write(1, data, 3), 0);
    std::vector<std::pair<u32, u32>> want = {{0, 0x7e11}, {2, 0x2233}};
    EXPECT_EQ(programs(rig), want);
    EXPECT_TRUE(rig.matches_shadow());
}

// The test counts on a new chip being erased: the words at 0x100 then already hold 0xffff, the
// driver has nothing to change and must not spend a program cycle on them.
TEST(AmdWordWrite, EqualDataIssuesNoProgram)
{
    nor_rig rig({&host_cfi_mx29lv640eb, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    std::vector<u8> ff(16, 0xff);
    host_cfi_flash_clear_log(&rig.f);
    ASSERT_EQ(rig.write(0x100, ff.data(), ff.size()), 0);
    EXPECT_TRUE(programs(rig).empty());
}

// The buffer takes 32 bytes, or 16 words, so 64 aligned bytes need two rounds, at 0x1000 and
// 0x1020. The count sent to the chip is one less than the number of words, hence 15.
TEST(AmdBufferWrite, AlignedWriteUsesTwoBufferPrograms)
{
    nor_rig rig({&amd_buffer32, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    std::vector<u8> data(64);
    // No 16-bit word of this pattern equals 0x25 or 0x29: the first is 0x0003 and the later ones
    // have a non-zero high byte. Data therefore cannot be counted as a command below.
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
    // The loop stops one entry early because it looks at the following entry; the confirm of the
    // second buffer may be the last one and is counted here.
    confirms += cmds.back().second == 0x29;
    EXPECT_EQ(starts, (std::vector<std::pair<u32, u32>>{{0x1000, 15}, {0x1020, 15}}));
    EXPECT_EQ(confirms, 2);
    EXPECT_TRUE(rig.matches_shadow());
}

// 64 bytes are 32 bus words, so 32 single programs and no buffer-load command prove which path the
// driver took. The identifier is checked first, so that a wrong one shows up as the cause.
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

// The first range starts inside an 8 KiB boot block. The second starts correctly on the first 64
// KiB block but covers only half of it. Both must be refused with the command log still empty,
// before the chip could have changed anything.
TEST(AmdErase, OffBoundaryRefusedBeforeAnyCommand)
{
    nor_rig rig({&host_cfi_mx29lv640eb, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    host_cfi_flash_clear_log(&rig.f);
    EXPECT_EQ(rig.erase(0x1000, 0x2000), -EINVAL);
    EXPECT_EQ(rig.erase(0x10000, 0x8000), -EINVAL);
    EXPECT_EQ(rig.f.log_len, 0u);
}

// A chip that is one 256 KiB block: the device is erased by chip-erase
// commands.
constexpr host_cfi_chip_type amd_one_block = {"amd_one_block", 0x0002, 0x01, 0x1235, 18, 0, 6, 0, 4, 4, 0, 4, 1,
                                              {{1, 0x40000}}, '3', 0, 0, 1, false, {0, 0}, 2};

// Each chip set gets data at a different offset, so the final comparison fails if either one is
// left unerased. Erasing just the second set is refused although the range is exactly one block: a
// chip-erase device takes the full range only.
TEST(AmdErase, ChipEraseClearsEveryChipSet)
{
    nor_rig rig({&amd_one_block, 1, 2, false, 2});
    ASSERT_TRUE(rig.probe());
    ASSERT_EQ(rig.cfi()->numchips, 2);
    const u64 set = u64(1) << rig.cfi()->chipshift;
    std::vector<u8> data(16, 0x5a);
    ASSERT_EQ(rig.write(8, data.data(), data.size()), 0);
    ASSERT_EQ(rig.write(set + 32, data.data(), data.size()), 0);
    EXPECT_EQ(rig.erase(set, set), -EINVAL);
    ASSERT_EQ(rig.erase(0, rig.mtd->size), 0);
    EXPECT_TRUE(rig.matches_shadow());
}

TEST(AmdGeometry, BootBlocks)
{
    {
        // Every nor_rig maps its chip at the same NOR_BASE window, so this one must be destroyed
        // at the end of the block before the top-boot rig is made.
        nor_rig bottom({&host_cfi_mx29lv640eb, 1, 2, false});
        ASSERT_TRUE(bottom.probe());
        ASSERT_EQ(bottom.mtd->numeraseregions, 2);
        EXPECT_EQ(bottom.mtd->eraseregions[0].erasesize, 0x2000u);
        EXPECT_EQ(bottom.mtd->eraseregions[0].numblocks, 8u);
        // erasesize reports the largest block, not that of the first region: the eight 0x2000
        // blocks together fill one 0x10000 block.
        EXPECT_EQ(bottom.mtd->erasesize, 0x10000u);
        // Small blocks erase one by one at the bottom.
        ASSERT_EQ(bottom.erase(0x2000, 0x2000), 0);
        EXPECT_TRUE(bottom.matches_shadow());
    }

    // The capture must be in place before the probe, since the message looked for is printed while
    // the probe runs.
    console_capture cap;
    nor_rig top({&host_cfi_mx29lv640et, 1, 2, false});
    ASSERT_TRUE(top.probe());
    EXPECT_NE(log_text.find("Swapping erase regions for top-boot CFI table."), std::string::npos);
    ASSERT_EQ(top.mtd->numeraseregions, 2);
    EXPECT_EQ(top.mtd->eraseregions[0].erasesize, 0x10000u);
    EXPECT_EQ(top.mtd->eraseregions[0].numblocks, 127u);
    // The small blocks follow the 127 large ones, at 127 * 0x10000 = 0x7f0000.
    EXPECT_EQ(top.mtd->eraseregions[1].offset, 127u * 0x10000);
    const u8 data[4] = {1, 2, 3, 4};
    // The last 8 KiB can be erased alone only if the driver really uses the swapped region order;
    // with large blocks at the end this range would be off a block boundary.
    const u64 last_small = top.mtd->size - 0x2000;
    ASSERT_EQ(top.write(last_small, data, 4), 0);
    ASSERT_EQ(top.erase(last_small, 0x2000), 0);
    EXPECT_TRUE(top.matches_shadow());
}

// The 22 bytes start at the odd address 0x20001 and end at 0x20016, so the first and last words
// are both partial and must keep their other byte.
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

// The unlock cycles, the program command and the data word are sent by hand, so the chip is busy
// while the driver's own records know nothing of it. The panic write has to find this out from the
// chip and wait before it programs its own word.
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
    // The word 0x1234 puts its high byte at the lower address on this big-endian bus.
    rig.shadow[0x100] &= 0x12;
    rig.shadow[0x101] &= 0x34;
    const u8 data[2] = {0x56, 0x78};
    size_t retlen = 0;
    ASSERT_EQ(rig.mtd->_panic_write(rig.mtd, 0x200, 2, &retlen, data), 0);
    rig.shadow[0x200] &= 0x56;
    rig.shadow[0x201] &= 0x78;
    EXPECT_TRUE(rig.matches_shadow());
}

// The erase is stretched to one second so that the suspend call and the read both fall inside it.
TEST(AmdSuspend, RefusedWhileErasingThenAccepted)
{
    nor_rig rig({&host_cfi_m29ew, 1, 2, false});
    rig.f.erase_ns_override = 1000000000ull;
    ASSERT_TRUE(rig.probe());
    // The start value 1 is neither success nor an error code, so a worker body that never stored
    // its result fails the check after the join.
    int ret = 1;
    worker w([&] { ret = rig.erase(0, rig.mtd->erasesize); });
    // Gives the worker time to start the erase; about 900 ms of it are then left.
    msleep(100);
    EXPECT_EQ(rig.mtd->_suspend(rig.mtd), -EAGAIN);
    // A read waits for the erase instead of suspending it.
    u8 b[2];
    u64 start = sched_clock();
    ASSERT_EQ(rig.read(0x40000, 2, b), 0);
    // Roughly 900 ms should remain, so the limit of 800 ms allows for scheduling delays, while a
    // read that interrupted the erase would return far sooner.
    EXPECT_GE(sched_clock() - start, 800000000ull);
    // The worker writes ret and the shadow through references to this frame, so neither may be
    // looked at, nor the frame left, before the join.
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
    // Calling the notifier directly gives the driver the reboot event while the system keeps
    // running, so the later accesses can be tried.
    rig.mtd->reboot_notifier.notifier_call(&rig.mtd->reboot_notifier, SYS_RESTART, nullptr);
    u8 buf[4] = {};
    EXPECT_EQ(rig.read(0, 4, buf), -EIO);
    EXPECT_EQ(rig.write(0, buf, 4), -EIO);
    EXPECT_EQ(rig.erase(0, rig.mtd->erasesize), -EIO);
    // A write not aligned to the bus word fails too instead of waiting.
    EXPECT_EQ(rig.write(1, buf, 1), -EIO);
}

// Blocks 1 to 4 hold data, so the block being erased has programmed neighbours on both sides. The
// cut comes 300 ms into a one-second erase; what block 2 holds afterwards and what the erase
// returns are left open.
TEST(AmdPowerCut, OtherBlocksKeepTheirContents)
{
    nor_rig rig({&host_cfi_mx29lv640eb, 1, 2, false});
    rig.f.erase_ns_override = 1000000000ull;
    ASSERT_TRUE(rig.probe());
    const u32 eb = 0x10000;
    std::vector<u8> data(32, 0x11);
    for (int b = 1; b < 5; ++b)
        ASSERT_EQ(rig.write(u64(b) * eb, data.data(), data.size()), 0);
    // The snapshot is taken from the chip's array after the writes. The shadow would not do,
    // because it changes if the interrupted erase reports success.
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


// ---- Sector protection -----------------------------------------------------

// The extended table's protection scheme byte (CFI address 0x49): 8 is
// advanced sector protection.
constexpr unsigned EXT_BLK_PROT_UNPROT = 0x40 + 9;

// Both the query byte and the device node are set in the constructor because the tests probe
// afterwards, and the probe is where the driver decides whether to install the lock methods.
struct ppb_rig : nor_rig {
    explicit ppb_rig(bool property = true, u8 scheme = 8) : nor_rig({&host_cfi_m29ew, 1, 2, false})
    {
        host_cfi_flash_patch_query(&f, EXT_BLK_PROT_UNPROT, scheme);
        if (property)
            map.device_node = of_find_node_by_path("/ppb-window");
    }
    // Asks the chip model, not the driver, so a test can compare the two. It needs a probed
    // device, as the block size comes from mtd.
    bool locked(u32 block) { return host_cfi_flash_locked(&f, block * mtd->erasesize); }
};

// Leaving out either condition in turn shows that neither the property nor the scheme byte is
// enough alone. The log line must appear in exactly the case that installs the methods.
TEST(AmdPpb, InstalledOnlyWithThePropertyAndTheScheme)
{
    struct {
        bool property;
        u8 scheme;
        bool installed;
    } cases[] = {{true, 8, true}, {false, 8, false}, {true, 4, false}};
    for (const auto& c : cases) {
        console_capture cap;
        ppb_rig rig(c.property, c.scheme);
        ASSERT_TRUE(rig.probe());
        EXPECT_EQ(rig.mtd->_lock != nullptr, c.installed) << c.property << " " << int(c.scheme);
        EXPECT_EQ(log_text.find("  Advanced Sector Protection (PPB Locking) supported") != std::string::npos,
                  c.installed);
    }
}

// Blocks 1, 3 and 4 are locked, then 1 is released. Checking 3 and 4 in the model as well as
// through the driver shows that they were really locked again and not merely remembered.
TEST(AmdPpb, UnlockingOneSectorKeepsTheOthersLocked)
{
    ppb_rig rig;
    ASSERT_TRUE(rig.probe());
    const u32 eb = rig.mtd->erasesize;
    ASSERT_EQ(rig.mtd->_lock(rig.mtd, 1 * eb, eb), 0);
    ASSERT_EQ(rig.mtd->_lock(rig.mtd, 3 * eb, 2 * eb), 0);
    EXPECT_TRUE(rig.locked(1) && rig.locked(3) && rig.locked(4));
    EXPECT_FALSE(rig.locked(0) || rig.locked(2) || rig.locked(5));
    // Block 0 is open and block 1 locked: one locked block is enough for the range to answer 1.
    EXPECT_EQ(rig.mtd->_is_locked(rig.mtd, 0, 2 * eb), 1);
    EXPECT_EQ(rig.mtd->_is_locked(rig.mtd, 2 * eb, eb), 0);
    EXPECT_EQ(rig.mtd->_is_locked(rig.mtd, 5 * eb, 10 * eb), 0);
    // The chip clears every bit; the driver locks 3 and 4 again.
    ASSERT_EQ(rig.mtd->_unlock(rig.mtd, 1 * eb, eb), 0);
    EXPECT_FALSE(rig.locked(1));
    EXPECT_TRUE(rig.locked(3) && rig.locked(4));
    EXPECT_EQ(rig.mtd->_is_locked(rig.mtd, 1 * eb, eb), 0);
    EXPECT_EQ(rig.mtd->_is_locked(rig.mtd, 3 * eb, eb), 1);
    // A protected sector takes no program; an unprotected one does.
    const u8 data[2] = {0x12, 0x34};
    // The refused write must leave the array as it was, which the comparison below confirms, since
    // the shadow is not updated on an error.
    EXPECT_EQ(rig.write(3 * eb, data, 2), -EIO);
    EXPECT_EQ(rig.write(1 * eb, data, 2), 0);
    EXPECT_TRUE(rig.matches_shadow());
    // Unlocking the whole device leaves nothing locked.
    ASSERT_EQ(rig.mtd->_unlock(rig.mtd, 0, rig.mtd->size), 0);
    EXPECT_EQ(rig.mtd->_is_locked(rig.mtd, 0, rig.mtd->size), 0);
    // Ranges off the erase blocks are refused.
    EXPECT_EQ(rig.mtd->_lock(rig.mtd, 0x100, eb), -EINVAL);
}

// An Atmel part with sector locks (0x001f/0x00d6, 8 MiB of 64 KiB sectors).
constexpr host_cfi_chip_type atmel_d6 = {"atmel_d6", 0x0002, 0x1f, 0x00d6, 23, 0, 4, 0, 9, 4, 0, 4, 1,
                                         {{128, 0x10000}}, '0', 0, 0, 1, false, {0, 0}, 2, HOST_CFI_ATMEL_LOCK};

// Two sectors are locked by one call and just the first is released, so sector 3 staying locked
// shows that the unlock acts on the given range.
TEST(AmdAtmelLock, LockedSectorsRefuseWritesUntilUnlocked)
{
    nor_rig rig({&atmel_d6, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    ASSERT_NE(rig.mtd->_lock, nullptr);
    // The flag announces a part that powers up locked; the model itself starts unlocked, as
    // sectors 1 and 4 show below without any unlock call.
    EXPECT_TRUE(rig.mtd->flags & MTD_POWERUP_LOCK);
    const u32 eb = rig.mtd->erasesize;
    ASSERT_EQ(rig.mtd->_lock(rig.mtd, 2 * eb, 2 * eb), 0);
    EXPECT_TRUE(host_cfi_flash_locked(&rig.f, 2 * eb) && host_cfi_flash_locked(&rig.f, 3 * eb));
    EXPECT_FALSE(host_cfi_flash_locked(&rig.f, 1 * eb) || host_cfi_flash_locked(&rig.f, 4 * eb));
    const u8 data[2] = {0x5a, 0xa5};
    EXPECT_EQ(rig.write(2 * eb, data, 2), -EIO);
    ASSERT_EQ(rig.mtd->_unlock(rig.mtd, 2 * eb, eb), 0);
    EXPECT_FALSE(host_cfi_flash_locked(&rig.f, 2 * eb));
    EXPECT_TRUE(host_cfi_flash_locked(&rig.f, 3 * eb));
    EXPECT_EQ(rig.write(2 * eb, data, 2), 0);
    EXPECT_TRUE(rig.matches_shadow());
}

// JEDEC-mode firmware-hub parts (0x00bf/0x0060) of 4 MiB, two chip sets.
constexpr host_cfi_chip_type sst_fwh = {"sst_fwh", 0x0002, 0xbf, 0x0060, 22, 0, 4, 0, 9, 4, 0, 4, 1,
                                        {{64, 0x10000}}, '0', 0, 0, 1, false, {0, 0}, 2};

// The registers lie 4 MiB below their blocks, so a second chip set is needed for them to fall
// inside the window: locking 0x400000 writes to 0x000002. The helper sets the window up again in
// JEDEC mode, as the normal probe installs no lock method.
TEST(AmdFwhLock, RegistersFourMegabytesBelowTheChipSet)
{
    nor_rig rig({&sst_fwh, 1, 2, false, 2});
    ASSERT_TRUE(rig.probe());
    EXPECT_EQ(rig.mtd->_lock, nullptr);  // the table is the JEDEC mode's
    expect_fwh_register_writes(rig, cfi_cmdset_0002);
}

// ---- Secure silicon and one-time-programmable regions ------------------------

struct otp_rig : nor_rig {
    explicit otp_rig(int sets = 1, const host_cfi_chip_type* type = &host_cfi_m29ew)
        : nor_rig({type, 1, 2, false, sets})
    {
    }
    // The driver gets len as given, while the buffer has room for one record more, so a length
    // that is too short tests the driver's own check. retlen counts bytes and is turned into a
    // number of records here.
    int info(bool user, size_t len, std::vector<otp_region_info>* out)
    {
        std::vector<otp_region_info> buf(len / sizeof(otp_region_info) + 1);
        size_t retlen = 0;
        int ret = (user ? mtd->_get_user_prot_info : mtd->_get_fact_prot_info)(mtd, len, &retlen, buf.data());
        buf.resize(retlen / sizeof(otp_region_info));
        *out = buf;
        return ret;
    }
    // The result is cut to retlen, so its size tells how much the driver read. This method hides
    // nor_rig::read, which is why tests reading the array name the base class.
    std::vector<u8> read(bool user, loff_t from, size_t len, int* ret)
    {
        std::vector<u8> buf(len, 0xee);
        size_t retlen = 0;
        *ret = (user ? mtd->_read_user_prot_reg : mtd->_read_fact_prot_reg)(mtd, from, len, &retlen, buf.data());
        buf.resize(retlen);
        return buf;
    }
    // The model finds a secure area by array offset. With one chip per set, set 1 starts at 1 <<
    // dev_size, for example 0x400000 for a chip with dev_size 22.
    u8* area(int set) { return host_cfi_flash_secure_area(&f, u32(set) * (1u << type_size())); }
    unsigned type_size() const { return f.type->dev_size; }
};

// A length of 12 is refused and 24 yields the one record. The factory query succeeds with no
// records, because this region belongs to the user.
TEST(AmdOtp, UserRegionInformationNeedsRoomForARecord)
{
    otp_rig rig;
    ASSERT_TRUE(rig.probe());
    std::vector<otp_region_info> got;
    EXPECT_EQ(rig.info(true, 12, &got), -ENOSPC);
    ASSERT_EQ(rig.info(true, 24, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].start, 0u);
    EXPECT_EQ(got[0].length, 256u);
    EXPECT_EQ(got[0].locked, 0u);
    ASSERT_EQ(rig.info(false, 24, &got), 0);
    EXPECT_TRUE(got.empty());
}

TEST(AmdOtp, WritesMergeReadsSpanChipSetsAndTheLockHolds)
{
    otp_rig rig(2);
    ASSERT_TRUE(rig.probe());
    const u8 data[5] = {1, 2, 3, 4, 5};
    size_t retlen = 0;
    // Odd start and length: partial bus words at both ends.
    ASSERT_EQ(rig.mtd->_write_user_prot_reg(rig.mtd, 9, 5, &retlen, data), 0);
    EXPECT_EQ(retlen, 5u);
    std::vector<u8> want(256, 0xff);
    std::memcpy(&want[9], data, 5);
    EXPECT_EQ(std::vector<u8>(rig.area(0), rig.area(0) + 256), want);
    EXPECT_TRUE(rig.matches_shadow());  // the array is untouched
    // The second chip set's region follows the first.
    ASSERT_EQ(rig.mtd->_write_user_prot_reg(rig.mtd, 256 + 2, 2, &retlen, data), 0);
    EXPECT_EQ(rig.area(1)[2], 1);
    EXPECT_EQ(rig.area(1)[3], 2);
    int ret;
    // Offset 250 leaves six bytes in the first 256-byte region, so the other six come from the
    // start of the second, among them the 1 and 2 just written.
    auto got = rig.read(true, 250, 12, &ret);
    ASSERT_EQ(ret, 0);
    std::vector<u8> span(rig.area(0) + 250, rig.area(0) + 256);
    span.insert(span.end(), rig.area(1), rig.area(1) + 6);
    EXPECT_EQ(got, span);
    // The lock takes the whole region only.
    EXPECT_EQ(rig.mtd->_lock_user_prot_reg(rig.mtd, 0, 128), -EINVAL);
    ASSERT_EQ(rig.mtd->_lock_user_prot_reg(rig.mtd, 0, 256), 0);
    // Locking clears bit 0 of the first set's register; the second set's must still read 1, as
    // each region is locked separately.
    EXPECT_EQ(*host_cfi_flash_lock_register(&rig.f, 0) & 1, 0);
    EXPECT_EQ(*host_cfi_flash_lock_register(&rig.f, 1u << rig.type_size()) & 1, 1);
    std::vector<otp_region_info> info;
    ASSERT_EQ(rig.info(true, 48, &info), 0);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].locked, 1u);
    EXPECT_EQ(info[1].start, 256u);
    EXPECT_EQ(info[1].locked, 0u);
    // A locked region takes no program.
    const u8 zero = 0;
    // Byte 100 is still 0xff and programming a zero would normally work, so the error can come
    // from the lock alone.
    EXPECT_EQ(rig.mtd->_write_user_prot_reg(rig.mtd, 100, 1, &retlen, &zero), -EIO);
    EXPECT_EQ(rig.area(0)[100], 0xff);
    // The array reads as before after all of it.
    u8 b[4];
    ASSERT_EQ(rig.nor_rig::read(0, 4, b), 0);
    EXPECT_TRUE(rig.matches_shadow());
}

// Secure-area entries (unlock, 0x88) and exits (unlock, 0x90, 0x00) in chip
// 0's command log; the lock register's own exit (0x90, 0x00 without the
// unlock cycles) is not one.
std::pair<int, int> secure_area_entries_and_exits(const nor_rig& rig)
{
    auto cmds = rig.commands();
    // An entry counts as unlocked when the two before it are 0xaa and 0x55; i >= 2 keeps the look
    // back inside the log.
    auto unlocked = [&](size_t i) { return i >= 2 && cmds[i - 2].second == 0xaa && cmds[i - 1].second == 0x55; };
    int entries = 0, exits = 0;
    for (size_t i = 0; i < cmds.size(); ++i) {
        entries += unlocked(i) && cmds[i].second == 0x88;
        // An exit is counted at its 0x90, provided 0x00 comes next: aa 55 88 ... aa 55 90 00 gives
        // one entry and one exit.
        exits += unlocked(i) && i + 1 < cmds.size() && cmds[i].second == 0x90 && cmds[i + 1].second == 0x00;
    }
    return {entries, exits};
}

TEST(AmdOtp, EachProgramLeavesTheSecureAreaOnce)
{
    // A whole bus word is programmed inside one entry; a partial one is read
    // inside an entry of its own first.
    struct {
        loff_t offset;
        size_t len;
        // Expected entries, and as many exits: the whole word at 8 takes one, the single byte at 9
        // one to read and one to program, and the four bytes at 16 one for each of their two
        // words.
        int visits;
    } cases[] = {{8, 2, 1}, {9, 1, 2}, {16, 4, 2}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.offset);
        otp_rig rig;
        ASSERT_TRUE(rig.probe());
        const u8 data[4] = {0x12, 0x34, 0x56, 0x78};
        size_t retlen = 0;
        // Drops what the probe sent, so that the counts cover the write alone.
        host_cfi_flash_clear_log(&rig.f);
        ASSERT_EQ(rig.mtd->_write_user_prot_reg(rig.mtd, c.offset, c.len, &retlen, data), 0);
        EXPECT_EQ(retlen, c.len);
        EXPECT_EQ(secure_area_entries_and_exits(rig), std::make_pair(c.visits, c.visits));
        // The last thing the chip hears is the exit: it is back in array mode.
        auto cmds = rig.commands();
        // Guards the size() - 2 index below, which would wrap around on a shorter log.
        ASSERT_GE(cmds.size(), 2u);
        EXPECT_EQ(cmds[cmds.size() - 2].second, 0x90u);
        EXPECT_EQ(cmds.back().second, 0x00u);
        EXPECT_EQ(std::vector<u8>(rig.area(0) + c.offset, rig.area(0) + c.offset + loff_t(c.len)),
                  std::vector<u8>(data, data + c.len));
        EXPECT_TRUE(rig.matches_shadow());
    }
}

// The same chip with one query byte changed reports its region as factory data: locked, and absent
// from the user list. The patch comes before the probe, which reads the query.
TEST(AmdOtp, FactoryRegionWhenTheQueryMarksIt)
{
    otp_rig rig;
    host_cfi_flash_patch_query(&rig.f, 3, 0x80);
    std::memset(rig.area(0), 0x3c, 256);
    ASSERT_TRUE(rig.probe());
    std::vector<otp_region_info> info;
    ASSERT_EQ(rig.info(false, 24, &info), 0);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].locked, 1u);
    ASSERT_EQ(rig.info(true, 24, &info), 0);
    EXPECT_TRUE(info.empty());
    int ret;
    // Two bytes are left after offset 254 of 256, so a request for eight returns those two and
    // still succeeds.
    EXPECT_EQ(rig.read(false, 254, 8, &ret), std::vector<u8>(2, 0x3c));
    EXPECT_EQ(ret, 0);
}

// The methods can be called on a chip without such regions too; they report success with no
// records and no bytes instead of an error.
TEST(AmdOtp, OtherChipsHaveNoRegions)
{
    otp_rig rig(1, &host_cfi_mx29lv640eb);
    ASSERT_TRUE(rig.probe());
    std::vector<otp_region_info> info;
    EXPECT_EQ(rig.info(true, 24, &info), 0);
    EXPECT_TRUE(info.empty());
    int ret;
    EXPECT_TRUE(rig.read(true, 0, 16, &ret).empty());
    EXPECT_EQ(ret, 0);
}

// A chip of the secure-silicon fixup (0x0001/0x0050): eight bytes per chip set.
constexpr host_cfi_chip_type amd_secsi = {"amd_secsi", 0x0002, 0x01, 0x0050, 22, 0, 4, 0, 9, 4, 0, 4, 1,
                                          {{64, 0x10000}}, '1', 0, 0, 1, false, {0, 0}, 2, HOST_CFI_SECURE_AREA};

TEST(AmdSecsi, EightBytesPerChipSet)
{
    otp_rig rig(2, &amd_secsi);
    // Sixteen bytes are filled although eight belong to a set, so a read running past the eighth
    // would show 0x08 instead of moving on to 0x10.
    for (int s = 0; s < 2; ++s)
        for (int i = 0; i < 16; ++i)
            rig.area(s)[i] = u8(s * 0x10 + i);
    ASSERT_TRUE(rig.probe());
    int ret;
    // User and factory reads must return the same bytes: 5 to 7 from the first set, then 0x10 to
    // 0x14 from the second.
    for (bool user : {true, false}) {
        auto got = rig.read(user, 5, 8, &ret);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(got, (std::vector<u8>{5, 6, 7, 0x10, 0x11, 0x12, 0x13, 0x14}));
    }
    // Past the last chip set nothing more is read.
    EXPECT_EQ(rig.read(true, 14, 8, &ret).size(), 2u);
    u8 b[2];
    ASSERT_EQ(rig.nor_rig::read(0, 2, b), 0);
    EXPECT_TRUE(rig.matches_shadow());
}

}  // namespace
}  // namespace nortest
