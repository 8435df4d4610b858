// The Intel/Sharp command set on chip models: reads, writes, vector writes
// and erases against a byte array with the flash rules; the command
// sequences of buffer and word programs; erase suspension for a reader
// elsewhere; block locks, power-up locks across suspend and resume; direct
// mapping; hardware partitions; power cuts; and the reboot reset.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <orvek/arch/time.h>
#include <orvek/delay.h>
#include <orvek/kthread.h>
#include <orvek/reboot.h>

#include "nor_rig.h"
#include "support/run_in_task.h"

namespace nortest {
namespace {

// A chip whose buffer programs take 64 ms, so that others run meanwhile.
constexpr host_cfi_chip_type slow_buffer_chip = {
    "slow_buffer", 0x0001, 0x89, 0x18, 20, 5, 7, 16, 10, 4, 2, 4, 1, {{16, 0x10000}}, '1', 0x22, 0x01, 1, false};

// A chip whose query gives a block erase 1 s typical and 4 s at most.
constexpr host_cfi_chip_type short_erase_max_chip = {
    "short_erase_max", 0x0001, 0x89, 0x18, 20, 5, 7, 9, 10, 4, 4, 2, 1, {{16, 0x10000}}, '1', 0x02, 0x01, 1, false};
// The row above gives 2^10 ms for a typical block erase and a factor of 2^2 for the maximum, so
// the limit is 1024 ms * 4 = 4096 ms. The time-out tests measure against this, so the constant
// must change together with the row.
constexpr u64 SHORT_ERASE_MAX_NS = 4096000000ull;

// Chips of the performance command set (0x0200), without and with a write
// buffer; the slow one's buffer programs take 64 ms.
constexpr host_cfi_chip_type performance_word_chip = {
    "performance_word", 0x0200, 0x89, 0x18, 20, 0, 7, 0, 10, 4, 0, 4, 1, {{16, 0x10000}}, '1', 0x02, 0x01, 1, false};
constexpr host_cfi_chip_type performance_buffer_chip = {
    "performance_buffer", 0x0200, 0x89, 0x18, 20, 5, 7, 7, 10, 4, 4, 4, 1, {{16, 0x10000}}, '1', 0x02, 0x01, 1, false};
constexpr host_cfi_chip_type slow_performance_chip = {
    "slow_performance", 0x0200, 0x89, 0x18, 20, 5, 7, 16, 10, 4, 2, 4, 1, {{16, 0x10000}}, '1', 0x22, 0x01, 1, false};

class Layouts : public ::testing::TestWithParam<layout> {};

// Runs 60 random operations against the driver and the same ones against the shadow array, where a
// write can only clear bits and an erase sets a block back to 0xff. Reads compare a range at once;
// the final check compares everything.
TEST_P(Layouts, RandomIoFollowsFlashRules)
{
    nor_rig rig(GetParam());
    ASSERT_TRUE(rig.probe());
    ASSERT_EQ(rig.unlock_all(), 0);
    // The seed is fixed, so a failing round comes back with the same offsets, lengths and data on
    // the next run.
    std::mt19937 rnd(7);
    const u32 eb = rig.mtd->erasesize;
    // Work on the first four erase blocks of the region the chips end with.
    const u64 base = rig.mtd->size - 4 * u64(eb);
    std::vector<u8> buf(3 * 4096);
    for (int round = 0; round < 60; ++round) {
        // The 4096 bytes held back keep the longest write or read (3000 bytes) and the 39-byte
        // vector write inside the four blocks. Since these blocks end at the end of the device, a
        // larger length needs a larger margin here.
        u64 ofs = base + rnd() % (4 * eb - 4096);
        size_t len = 1 + rnd() % 3000;
        switch (rnd() % 4) {
        case 0: {
            for (size_t i = 0; i < len; ++i)
                buf[i] = u8(rnd());
            ASSERT_EQ(rig.write(ofs, buf.data(), len), 0);
            break;
        }
        case 1: {
            ASSERT_EQ(rig.read(ofs, len, buf.data()), 0);
            ASSERT_EQ(std::memcmp(buf.data(), &rig.shadow[ofs], len), 0) << std::hex << ofs << "+" << len;
            break;
        }
        // Erases are needed in the mix: with writes alone the bits would only go from 1 to 0, and
        // later writes would change less and less.
        case 2: {
            u64 block = base + (rnd() % 4) * eb;
            ASSERT_EQ(rig.erase(block, eb), 0);
            break;
        }
        default: {
            // Chips without a write buffer may offer no vector write; the round is then spent
            // without an operation.
            if (!rig.mtd->_writev)
                break;
            u8 a[37], b[2];
            for (u8& x : a)
                x = u8(rnd());
            b[0] = u8(rnd());
            b[1] = u8(rnd());
            // The odd length 37 and the two single bytes force bus words to be put together from
            // different vectors. On a 16-bit bus an even offset pairs a[36] with b[0], while an
            // odd offset pairs b[0] with b[1].
            kvec v[3] = {{a, sizeof a}, {b, 1}, {b + 1, 1}};
            size_t retlen = 0;
            ASSERT_EQ(rig.mtd->_writev(rig.mtd, v, 3, loff_t(ofs), &retlen), 0);
            EXPECT_EQ(retlen, sizeof a + 2);
            // The call goes straight to the driver and not through the rig, so the shadow has to
            // be updated by hand. The AND models programming, which cannot turn a 0 bit back into
            // 1.
            for (size_t i = 0; i < sizeof a; ++i)
                rig.shadow[ofs + i] &= a[i];
            rig.shadow[ofs + sizeof a] &= b[0];
            rig.shadow[ofs + sizeof a + 1] &= b[1];
            break;
        }
        }
    }
    // Compares the whole device, so a write that strayed outside the ranges read back above is
    // found too.
    EXPECT_TRUE(rig.matches_shadow());
}

// The start lies in the middle of a block while the length is a whole one. The empty log shows
// that the range is checked before the first command is sent, so nothing is erased in part.
TEST_P(Layouts, EraseOffBoundaryRefused)
{
    nor_rig rig(GetParam());
    ASSERT_TRUE(rig.probe());
    host_cfi_flash_clear_log(&rig.f);
    EXPECT_EQ(rig.erase(rig.mtd->erasesize / 2, rig.mtd->erasesize), -EINVAL);
    EXPECT_EQ(rig.f.log_len, 0u);
}

// Each row gives chip type, chips side by side, width of one chip in bytes and byte swapping. The
// bus is as wide as the second and third multiplied: {2, 1} is two x8 chips on a 16-bit bus, {2,
// 2} two x16 chips on a 32-bit bus.
const layout layouts[] = {
    {&host_cfi_qemu_board, 1, 2, false},
    {&host_cfi_qemu_board, 1, 2, true},
    {&host_cfi_28f128j3, 2, 1, false},
    {&host_cfi_28f128j3, 2, 2, false},
    {&no_buffer_chip, 1, 2, false},
    {&no_buffer_chip, 2, 2, true},
    {&host_cfi_28f256l18, 1, 2, false},
};
INSTANTIATE_TEST_SUITE_P(Chips, Layouts, ::testing::ValuesIn(layouts),
                         [](const auto& info) { return layout_name(info.param); });

// Reads, writes and vector writes that cross from one chip (a chip set, or a
// hardware partition) to the next.
class ChipBoundary : public ::testing::TestWithParam<layout> {};

TEST_P(ChipBoundary, ReadsAndWritesCrossIt)
{
    nor_rig rig(GetParam());
    ASSERT_TRUE(rig.probe());
    ASSERT_GE(rig.cfi()->numchips, 2);
    ASSERT_EQ(rig.unlock_all(), 0);
    // The driver's idea of a chip is 1 << chipshift bytes: a whole chip set, or one 2 MiB
    // partition where the chip is split. The first boundary is where the second such chip starts.
    const u64 boundary = u64(1) << rig.cfi()->chipshift;
    std::vector<u8> data(75);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = u8(0xa5 ^ (i * 7));
    // 37 bytes land before the boundary and 38 after it. The start is odd, so the first bus word
    // is a partial one as well.
    ASSERT_EQ(rig.write(boundary - 37, data.data(), data.size()), 0);

    // Vector writes go through the write buffers, where the chips have them.
    if (rig.mtd->_writev) {
        // The pieces are 29, 1 and 14 bytes long and start 30 bytes before the boundary. The first
        // two therefore share the last bus word of the lower chip, and the third begins exactly on
        // the upper chip.
        u8 a[29], b[1], c[14];
        for (size_t i = 0; i < sizeof a; ++i)
            a[i] = u8(0x3c + i);
        b[0] = 0x42;
        for (size_t i = 0; i < sizeof c; ++i)
            c[i] = u8(0xc3 - i);
        kvec v[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
        const u64 vofs = boundary - 30;
        size_t retlen = 0;
        ASSERT_EQ(rig.mtd->_writev(rig.mtd, v, 3, loff_t(vofs), &retlen), 0);
        EXPECT_EQ(retlen, sizeof a + sizeof b + sizeof c);
        size_t at = 0;
        // These bytes fall inside the range written before, from 30 bytes below the boundary to 14
        // above it. The flash then holds the AND of both writes, and the shadow has to do the
        // same.
        for (const kvec& x : v)
            for (size_t i = 0; i < x.iov_len; ++i)
                rig.shadow[vofs + at++] &= static_cast<const u8*>(x.iov_base)[i];
    }

    // Reads from 45 bytes below the boundary to 50 above it, so 8 untouched bytes in front of the
    // written range and 12 behind it are checked along with it.
    std::vector<u8> got(95);
    ASSERT_EQ(rig.read(boundary - 45, got.size(), got.data()), 0);
    EXPECT_EQ(std::memcmp(got.data(), &rig.shadow[boundary - 45], got.size()), 0);
    EXPECT_TRUE(rig.matches_shadow());
}

// The first two rows need a second chip set to have a boundary at all. The last one is a single
// chip whose hardware partitions already count as several chips.
const layout boundary_layouts[] = {
    {&host_cfi_qemu_board, 1, 2, false, 2},
    {&no_buffer_chip, 1, 2, false, 2},
    {&host_cfi_28f256l18, 1, 2, false},
};
INSTANTIATE_TEST_SUITE_P(Chips, ChipBoundary, ::testing::ValuesIn(boundary_layouts),
                         [](const auto& info) { return layout_name(info.param); });

// Byte 3 is the second byte of the word at offset 2 and lands in its low half, giving 0xff5a. The
// 0xff beside it leaves byte 2 alone, because programming a 1 bit changes nothing. The count is
// the number of words less one, hence 0 for one word.
TEST(BufferWrite, OneByteAtOddOffset)
{
    nor_rig rig({&host_cfi_qemu_board, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    host_cfi_flash_clear_log(&rig.f);
    const u8 byte = 0x5a;
    ASSERT_EQ(rig.write(3, &byte, 1), 0);
    auto cmds = rig.commands();
    ASSERT_GE(cmds.size(), 4u);
    // Status check, then the buffer command at the buffer start, count 0,
    // the word at offset 2 padded with 0xff, and the confirm.
    std::vector<std::pair<u32, u32>> want = {{0, 0xe8}, {0, 0x0000}, {2, 0xff5a}, {0, 0xd0}};
    std::vector<std::pair<u32, u32>> got;
    // Status reads, the return to array mode and status clears are left out: their number depends
    // on polling and on the state the chip was in, not on the program sequence under test.
    for (auto& c : cmds)
        if (c.second != 0x70 && c.second != 0xff && c.second != 0x50)
            got.push_back(c);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(rig.matches_shadow());
}

// Bytes 1 to 3 touch two words. Offset 0 gets 0xff11, whose 0xff keeps byte 0 as it is without
// knowing its old value, and offset 2 gets the full word 0x2233. Each word has its own 0x40
// command at its own address.
TEST(WordWrite, ThreeBytesAtOffsetOneDoNotReadFirst)
{
    nor_rig rig({&no_buffer_chip, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    host_cfi_flash_clear_log(&rig.f);
    const u8 data[3] = {0x11, 0x22, 0x33};
    ASSERT_EQ(rig.write(1, data, 3), 0);
    std::vector<std::pair<u32, u32>> got;
    for (auto& c : rig.commands())
        if (c.second != 0x70 && c.second != 0xff)
            got.push_back(c);
    std::vector<std::pair<u32, u32>> want = {{0, 0x40}, {0, 0xff11}, {2, 0x40}, {2, 0x2233}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(rig.matches_shadow());
}

// Command set 0x0200 uses 0x41 for a word and 0xe9 for a buffer, where set 0x0001 uses 0x40 and
// 0xe8 in the tests above. The type with a write buffer has to choose the buffer command even for
// a single word.
TEST(Programs, PerformanceSetUsesItsOwnProgramCommands)
{
    struct row {
        const host_cfi_chip_type* type;
        u32 command;
    };
    for (row r : {row{&performance_word_chip, 0x41}, row{&performance_buffer_chip, 0xe9}}) {
        nor_rig rig({r.type, 1, 2, false});
        ASSERT_TRUE(rig.probe());
        host_cfi_flash_clear_log(&rig.f);
        const u8 data[2] = {0x12, 0x34};
        ASSERT_EQ(rig.write(0x10, data, 2), 0);
        u32 first = 0;
        // Once status, array and clear commands are skipped, the first entry is the one that sets
        // up the program; the data words come after it.
        for (auto& c : rig.commands())
            if (c.second != 0x70 && c.second != 0xff && c.second != 0x50) {
                first = c.second;
                break;
            }
        EXPECT_EQ(first, r.command) << r.type->name;
        EXPECT_TRUE(rig.matches_shadow()) << r.type->name;
    }
}

TEST(Programs, LockedBlockIsReadOnly)
{
    nor_rig rig({&host_cfi_28f128j3, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    const u32 eb = rig.mtd->erasesize;
    ASSERT_EQ(rig.mtd->_lock(rig.mtd, eb, eb), 0);
    EXPECT_TRUE(host_cfi_flash_locked(&rig.f, eb));
    EXPECT_FALSE(host_cfi_flash_locked(&rig.f, 0));
    // One locked block is enough for a range to count as locked: blocks 0 and 1 together give 1,
    // block 0 alone gives 0.
    EXPECT_EQ(rig.mtd->_is_locked(rig.mtd, 0, 2 * eb), 1);
    EXPECT_EQ(rig.mtd->_is_locked(rig.mtd, 0, eb), 0);
    // Misaligned ranges count as locked.
    EXPECT_EQ(rig.mtd->_is_locked(rig.mtd, 1, eb), 1);
    u8 data[64];
    std::memset(data, 0, sizeof data);
    EXPECT_EQ(rig.write(eb + 64, data, sizeof data), -EROFS);
    EXPECT_EQ(rig.erase(eb, eb), -EROFS);
    ASSERT_EQ(rig.mtd->_unlock(rig.mtd, eb, eb), 0);
    EXPECT_EQ(rig.write(eb + 64, data, sizeof data), 0);
    EXPECT_TRUE(rig.matches_shadow());
}

// A program that fails without a lock gives -EINVAL and a failed erase gives -EIO, unlike the
// -EROFS of a locked block. Callers see these codes, so the difference is checked here.
TEST(Programs, ReadOnlyChipReportsFailure)
{
    nor_rig rig({&host_cfi_qemu_board, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    rig.f.readonly = true;
    u8 data[8] = {};
    EXPECT_EQ(rig.write(0, data, sizeof data), -EINVAL);
    EXPECT_EQ(rig.erase(0, rig.mtd->erasesize), -EIO);
    EXPECT_TRUE(rig.matches_shadow());
    // The chip is usable again once the errors are cleared.
    rig.f.readonly = false;
    EXPECT_EQ(rig.write(0, data, sizeof data), 0);
    EXPECT_TRUE(rig.matches_shadow());
}

TEST(Programs, ChipThatNeverTurnsReadyFailsInsteadOfHanging)
{
    // A read-only chip whose clear-status command also clears its ready
    // bit: after the first failed program it reports busy for ever. The
    // program ended, so each access gives up after a second.
    nor_rig rig({&host_cfi_qemu_board, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    rig.f.readonly = true;
    rig.f.clear_drops_ready = true;
    console_capture cap;
    u8 data[8] = {};
    EXPECT_EQ(rig.write(0, data, sizeof data), -EINVAL);
    u64 start = sched_clock();
    // The sync returns no error, so its wait shows only in the elapsed time and the log. It must
    // come back even though the chip stays busy.
    rig.mtd->_sync(rig.mtd);
    u8 buf[8];
    EXPECT_EQ(rig.read(0, sizeof buf, buf), -EIO);
    EXPECT_EQ(rig.erase(0, rig.mtd->erasesize), -EIO);
    EXPECT_LT(sched_clock() - start, 5000000000ull);  // sync, read and erase: a second each
    EXPECT_NE(log_text.find("nor-test: Waiting for chip to be ready timed out."), std::string::npos);
    EXPECT_TRUE(rig.matches_shadow());
}

// The second erase starts 100 ms into the first, waits about 2.9 s and then needs 3 s itself.
// These 5.9 s exceed the 4.096 s limit, so the time spent queueing must not be counted against the
// erase's own limit.
TEST(EraseWait, EraseQueuedBehindASlowEraseSucceeds)
{
    // Erases of several seconds, within the query's maximum: an erase of
    // another block waits behind the first and then runs.
    nor_rig rig({&short_erase_max_chip, 1, 2, false});
    // Changes how long the model takes, not what its query reports, so the driver still works with
    // the limit of 4.096 s.
    rig.f.erase_ns_override = 3000000000ull;
    ASSERT_TRUE(rig.probe());
    console_capture cap;
    const u32 eb = rig.mtd->erasesize;
    int first = 1;
    worker w([&] { first = rig.erase(0, eb); });
    msleep(100);
    u64 start = sched_clock();
    EXPECT_EQ(rig.erase(eb, eb), 0);
    EXPECT_GE(sched_clock() - start, 5000000000ull) << "the second erase ran after the first";
    w.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(log_text.find("timed out"), std::string::npos) << log_text;
    EXPECT_TRUE(rig.matches_shadow());
}

// An erase longer than the query's maximum: its own wait gives up with the
// time-out, and the next access waits for the chip as long again.
struct overlong_erase {
    // Becomes the last part of the test name, so it may hold only letters and digits.
    const char* name;
    // The time the model really takes for the erase. It has to exceed SHORT_ERASE_MAX_NS, or the
    // erase would not time out.
    u64 erase_ns;
    int read_result;  // of the read that follows the timed-out erase
};

class EraseBeyondMaximum : public ::testing::TestWithParam<overlong_erase> {};

TEST_P(EraseBeyondMaximum, TimesOutAndTheNextAccessWaitsForTheChip)
{
    nor_rig rig({&short_erase_max_chip, 1, 2, false});
    rig.f.erase_ns_override = GetParam().erase_ns;
    ASSERT_TRUE(rig.probe());
    const u8 pattern[4] = {1, 2, 3, 4};
    // Gives the block contents other than 0xff, so that the later read can tell a finished erase
    // from one that left the old data.
    ASSERT_EQ(rig.write(0, pattern, 4), 0);
    console_capture cap;
    u64 start = sched_clock();
    EXPECT_EQ(rig.erase(0, rig.mtd->erasesize), -ETIME);
    EXPECT_NE(log_text.find("nor-test: block erase error: (status timeout)"), std::string::npos);
    u64 timed_out = sched_clock();
    EXPECT_GE(timed_out - start, SHORT_ERASE_MAX_NS);
    u8 got[4] = {};
    EXPECT_EQ(rig.read(0, 4, got), GetParam().read_result);
    u64 waited = sched_clock() - timed_out;
    // A read result of 0 means that the erase ended while the read was waiting, so at least the
    // full erase time has passed since the start. Otherwise the read itself gives up, after 4.096
    // s and before 5.096 s.
    if (GetParam().read_result == 0) {
        EXPECT_EQ(got[0], 0xff) << "the erase finished";
        EXPECT_GE(sched_clock() - start, GetParam().erase_ns);
        EXPECT_EQ(log_text.find("Waiting for chip to be ready timed out."), std::string::npos);
    } else {
        EXPECT_GE(waited, SHORT_ERASE_MAX_NS);
        EXPECT_LT(waited, SHORT_ERASE_MAX_NS + 1000000000ull);
        EXPECT_NE(log_text.find("nor-test: Waiting for chip to be ready timed out."), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, EraseBeyondMaximum,
                         ::testing::Values(overlong_erase{"FinishesLate", 14000000000ull, 0},
                                           overlong_erase{"NeverEnds", 1000000000000ull, -EIO}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EraseSuspend, ReadElsewhereSuspendsReadInBlockWaits)
{
    nor_rig rig({&host_cfi_qemu_board, 1, 2, false});
    rig.f.erase_ns_override = 1000000000ull;  // one second per block
    ASSERT_TRUE(rig.probe());
    const u32 eb = rig.mtd->erasesize;
    const u8 pattern[4] = {1, 2, 3, 4};
    // Block 5 serves the read outside the busy block. The same pattern in block 0 shows later
    // whether a read there saw the erased state (0xff) or the old contents (1).
    ASSERT_EQ(rig.write(5 * eb, pattern, 4), 0);
    ASSERT_EQ(rig.write(0, pattern, 4), 0);
    host_cfi_flash_clear_log(&rig.f);

    u64 start = sched_clock();
    int erase_ret = 1;
    worker w([&] { erase_ret = rig.erase(0, eb); });
    // Gives the worker time to get the erase going. The elapsed time below includes these 100 ms,
    // which the limit of 500 ms allows for while staying well under the 1 s erase.
    msleep(100);
    u8 got[4] = {};
    ASSERT_EQ(rig.read(5 * eb, 4, got), 0);
    u64 elsewhere = sched_clock() - start;
    EXPECT_EQ(std::memcmp(got, pattern, 4), 0);
    EXPECT_LT(elsewhere, 500000000ull) << "a read in another block does not wait for the erase";
    // 0xd0 is both the confirm of the erase and the resume. It therefore counts as a resume only
    // after a suspend (0xb0) has been seen in the log.
    bool suspended = false, resumed = false;
    for (auto& c : rig.commands()) {
        suspended |= c.second == 0xb0;
        resumed |= suspended && c.second == 0xd0;
    }
    EXPECT_TRUE(suspended);
    EXPECT_TRUE(resumed);

    ASSERT_EQ(rig.read(0, 4, got), 0);
    u64 inside = sched_clock() - start;
    EXPECT_GE(inside, 1000000000ull) << "a read in the busy block waits for the erase";
    EXPECT_EQ(got[0], 0xff);
    w.join();
    EXPECT_EQ(erase_ret, 0);
    EXPECT_TRUE(rig.matches_shadow());
}

// Calls the notifier by hand, as a restart would, without restarting anything. From then on reads,
// writes, erases and locks must fail with -EIO and not touch the chip's state again.
TEST(Reboot, EveryLaterAccessFails)
{
    nor_rig rig({&host_cfi_qemu_board, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    rig.mtd->reboot_notifier.notifier_call(&rig.mtd->reboot_notifier, SYS_RESTART, nullptr);
    u8 buf[4];
    EXPECT_EQ(rig.read(0, 4, buf), -EIO);
    EXPECT_EQ(rig.write(0, buf, 4), -EIO);
    EXPECT_EQ(rig.erase(0, rig.mtd->erasesize), -EIO);
    EXPECT_EQ(rig.mtd->_lock(rig.mtd, 0, rig.mtd->erasesize), -EIO);
}

// A suspend in the middle of an erase has to be refused without disturbing it: the erase still
// ends with 0. Only then does the suspend succeed, and after the resume the chip can be read
// again.
TEST(Suspend, RefusedWhileErasing)
{
    nor_rig rig({&host_cfi_qemu_board, 1, 2, false});
    rig.f.erase_ns_override = 1000000000ull;
    console_capture cap;
    ASSERT_TRUE(rig.probe());
    int erase_ret = 1;
    worker w([&] { erase_ret = rig.erase(0, rig.mtd->erasesize); });
    msleep(100);
    EXPECT_EQ(rig.mtd->_suspend(rig.mtd), -EAGAIN);
    EXPECT_NE(log_text.find("Flash device refused suspend due to active operation (state 4)"), std::string::npos);
    w.join();
    EXPECT_EQ(erase_ret, 0);
    EXPECT_EQ(rig.mtd->_suspend(rig.mtd), 0);
    rig.mtd->_resume(rig.mtd);
    u8 buf[2];
    EXPECT_EQ(rig.read(0, 2, buf), 0);
}

TEST(PowerUpLock, UnlockedBlocksComeBackAfterResume)
{
    nor_rig rig({&host_cfi_28f256l18, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    EXPECT_TRUE(rig.mtd->flags & MTD_POWERUP_LOCK);
    // Blocks 0 and 2 of the 32 KiB region unlocked, block 1 locked.
    ASSERT_EQ(rig.mtd->_unlock(rig.mtd, 0, 0x8000), 0);
    ASSERT_EQ(rig.mtd->_unlock(rig.mtd, 0x10000, 0x8000), 0);
    // The lock states have to be read before the power cut, since afterwards the chip reports each
    // block as locked and nothing tells which were open.
    ASSERT_EQ(rig.mtd->_suspend(rig.mtd), 0);
    host_cfi_flash_power_cut(&rig.f);  // the chips power up with every block locked
    EXPECT_TRUE(host_cfi_flash_locked(&rig.f, 0));
    // The two unlocks above used 0xd0 as well. Without clearing the log they would be counted
    // among those sent by the resume.
    host_cfi_flash_clear_log(&rig.f);
    rig.mtd->_resume(rig.mtd);
    EXPECT_FALSE(host_cfi_flash_locked(&rig.f, 0));
    EXPECT_TRUE(host_cfi_flash_locked(&rig.f, 0x8000));
    EXPECT_FALSE(host_cfi_flash_locked(&rig.f, 0x10000));
    EXPECT_TRUE(host_cfi_flash_locked(&rig.f, 0x18000));
    // The addresses show that the resume unlocks exactly blocks 0 and 2. Opening the whole region
    // and locking block 1 again could end in the same states but would fail here.
    std::vector<u32> unlocked;
    for (auto& c : rig.commands())
        if (c.second == 0xd0)
            unlocked.push_back(c.first);
    EXPECT_EQ(unlocked, (std::vector<u32>{0, 0x10000}));
}

TEST(LockStatus, DuringProgramWaitsForTheChip)
{
    nor_rig rig({&slow_buffer_chip, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    host_cfi_flash_clear_log(&rig.f);
    std::vector<u8> data(32, 0x42);
    int write_ret = 1;
    worker w([&] { write_ret = rig.write(0x100, data.data(), data.size()); });
    // Lands inside the program, which takes about 64 ms, so the lock query meets a busy chip.
    msleep(5);
    EXPECT_EQ(rig.mtd->_is_locked(rig.mtd, 0, rig.mtd->erasesize), 0);
    w.join();
    EXPECT_EQ(write_ret, 0);
    EXPECT_TRUE(rig.matches_shadow());
    // The identifier command came, and never while the program ran.
    bool queried = false, query_mid_program = false;
    for (unsigned i = 0; i < rig.f.log_len; ++i) {
        // The data words are 0x4242, so an entry of 0x90 can only be the identifier command. Its
        // busy flag tells whether the chip was still programming when the command arrived.
        if (rig.f.log[i].value == 0x90) {
            queried = true;
            query_mid_program |= rig.f.log[i].busy;
        }
    }
    EXPECT_TRUE(queried);
    EXPECT_FALSE(query_mid_program);
}

// The range starts 512 KiB before the end of the first 8 MiB chip set and is 1 MiB long, so half
// of it lies in each. Both must go to FL_POINT, and the caller gets one continuous piece of the
// window.
TEST(Point, MapsAndUnmaps)
{
    nor_rig rig({&host_cfi_qemu_board, 1, 2, false, 2});
    ASSERT_TRUE(rig.probe());
    ASSERT_NE(rig.mtd->_point, nullptr);
    size_t retlen = 0;
    void* virt = nullptr;
    phys_addr_t phys = 0;
    const size_t chip = 8 << 20;
    ASSERT_EQ(rig.mtd->_point(rig.mtd, chip - 0x80000, 1 << 20, &retlen, &virt, &phys), 0);
    EXPECT_EQ(retlen, size_t(1) << 20);
    EXPECT_EQ(virt, static_cast<u8*>(rig.map.virt) + chip - 0x80000);
    EXPECT_EQ(phys, phys_addr_t(NOR_BASE + chip - 0x80000));
    EXPECT_EQ(rig.cfi()->chips[0].state, FL_POINT);
    EXPECT_EQ(rig.cfi()->chips[1].state, FL_POINT);
    EXPECT_EQ(rig.mtd->_unpoint(rig.mtd, chip - 0x80000, 1 << 20), 0);
    EXPECT_EQ(rig.cfi()->chips[0].state, FL_READY);
    console_capture cap;
    // The range was released just before, so there is nothing left to unpoint: the call reports an
    // error and changes no state.
    EXPECT_EQ(rig.mtd->_unpoint(rig.mtd, 0, 16), -EINVAL);
    EXPECT_NE(log_text.find("nor-test: Error: unpoint called on non pointed region"), std::string::npos);
}

TEST(Point, WindowWithoutDirectAccessHasNone)
{
    nor_rig rig({&host_cfi_qemu_board, 1, 2, false});
    // Has to be set before the probe, which is where the driver decides whether to offer direct
    // mapping.
    rig.map.phys = NO_XIP;
    ASSERT_TRUE(rig.probe());
    EXPECT_EQ(rig.mtd->_point, nullptr);
}

// One 32 MiB chip appears as 16 chips of 1 << 21 bytes (2 MiB), so the fourth starts at 3 * 2 MiB
// = 0x600000. They all belong to the same piece of hardware, which is why the ones compared share
// one priv pointer.
TEST(Partitions, SplitIntoPartitionChips)
{
    console_capture cap;
    nor_rig rig({&host_cfi_28f256l18, 1, 2, false});
    ASSERT_TRUE(rig.probe());
    EXPECT_EQ(rig.cfi()->numchips, 16);
    EXPECT_EQ(rig.cfi()->chipshift, 21u);
    EXPECT_EQ(rig.cfi()->chips[3].start, 3u << 21);
    EXPECT_NE(rig.cfi()->chips[3].priv, nullptr);
    EXPECT_EQ(rig.cfi()->chips[3].priv, rig.cfi()->chips[0].priv);
}

// The erase runs in partition 1 and the read goes to partition 5. The read must come back within
// 500 ms, although the erase alone takes 1 s and the 100 ms of sleep are counted too.
TEST(Partitions, ReadInOnePartitionWhileAnotherErases)
{
    nor_rig rig({&host_cfi_28f256l18, 1, 2, false});
    rig.f.erase_ns_override = 1000000000ull;
    ASSERT_TRUE(rig.probe());
    ASSERT_EQ(rig.unlock_all(), 0);
    const u8 pattern[4] = {9, 8, 7, 6};
    ASSERT_EQ(rig.write(5u << 21, pattern, 4), 0);
    u64 start = sched_clock();
    int erase_ret = 1;
    worker w([&] { erase_ret = rig.erase(1u << 21, 0x20000); });
    msleep(100);
    u8 got[4] = {};
    ASSERT_EQ(rig.read(5u << 21, 4, got), 0);
    EXPECT_LT(sched_clock() - start, 500000000ull);
    EXPECT_EQ(std::memcmp(got, pattern, 4), 0);
    // A program in another partition waits for the engine or suspends the
    // erase; either way both finish.
    ASSERT_EQ(rig.write((5u << 21) + 16, pattern, 4), 0);
    w.join();
    EXPECT_EQ(erase_ret, 0);
    EXPECT_TRUE(rig.matches_shadow());
}

// The window's reads, with a sync started at the moment a program in
// partition 0 has suspended partition 1's erase (the program's arbitration
// has left partition 0 unlocked then) and let through once the sync holds
// partition 0.
struct sync_race {
    // The window's own read function, to which race_read passes on every access.
    map_word (*read)(map_info*, unsigned long) = nullptr;
    // The partition whose erase gets suspended; its state and busy block tell when the moment has
    // come.
    cfi_chip* eraser = nullptr;
    // The partition being programmed. Reaching FL_SYNCING shows that the sync has taken it.
    cfi_chip* writer = nullptr;
    // Set once by the thread that meets the race and polled by the sync's thread, hence atomic. It
    // also keeps race_read from stopping a second time.
    std::atomic<bool> go{false};
};
// Global because the window's read is a plain function pointer and race_read has no other way to
// reach this state. Each use has to fill it in anew.
sync_race race;

// Acts on the first read of the busy block while its erase is being suspended. It releases the
// sync and then holds up the program until the sync has partition 0. The wait ends after 2000
// rounds in any case, so a sync that never gets there does not hang the read.
map_word race_read(map_info* map, unsigned long ofs)
{
    if (!race.go && race.eraser->state == FL_ERASE_SUSPENDING && ofs == race.eraser->busy_block_addr) {
        race.go = true;
        for (int i = 0; i < 2000 && race.writer->state != FL_SYNCING; ++i)
            msleep(1);
    }
    return race.read(map, ofs);
}

TEST(Partitions, SyncWhileAProgramSuspendsAnotherPartitionsErase)
{
    nor_rig rig({&host_cfi_28f256l18, 1, 2, false});
    rig.f.erase_ns_override = 1000000000ull;
    ASSERT_TRUE(rig.probe());
    ASSERT_EQ(rig.unlock_all(), 0);
    race.read = rig.map.read;
    race.eraser = &rig.cfi()->chips[1];
    race.writer = &rig.cfi()->chips[0];
    race.go = false;
    int erase_ret = 1;
    // Not the partition's first block: the program's arbitration asks
    // partition 1 at its start, which must lie outside the busy block.
    const u64 busy = (1u << 21) + 0x20000;
    worker eraser([&] { erase_ret = rig.erase(busy, 0x20000); });
    // Lets the sync's thread end when the race never came about; without it the join below would
    // wait for ever.
    std::atomic<bool> stop{false};
    worker syncer([&] {
        while (!race.go && !stop)
            msleep(1);
        if (race.go)
            rig.mtd->_sync(rig.mtd);
    });
    msleep(100);
    // Installed once the erase is under way and before the program starts, so that it is in place
    // when the program suspends the erase.
    rig.map.read = race_read;
    const u8 pattern[4] = {9, 8, 7, 6};
    int write_ret = 1;
    worker writer([&] { write_ret = rig.write(0x100, pattern, 4); });
    // Polls with a limit of 10 s instead of joining, because a join would never return if the
    // program and the sync were deadlocked.
    const u64 deadline = sched_clock() + 10000000000ull;
    while (!writer.done && sched_clock() < deadline)
        msleep(1);
    if (!writer.done) {
        // The program and the sync hold each other's locks: nothing more
        // can run in this process.
        std::fprintf(stderr, "the program and the sync deadlocked\n");
        // Leaves without running destructors or exit handlers, which could wait for the stuck
        // threads. The exit code marks the run as failed.
        std::_Exit(1);
    }
    // Without this check the test would also pass when the program never met the suspended erase,
    // and so would show nothing about the race.
    EXPECT_TRUE(race.go);
    EXPECT_EQ(write_ret, 0);
    stop = true;
    syncer.join();
    eraser.join();
    rig.map.read = race.read;
    EXPECT_EQ(erase_ret, 0);
    EXPECT_TRUE(rig.matches_shadow());
}

// Cuts the power during an erase or a program in block 1 and checks that no other block changed.
// The result of the interrupted call is not checked, since either outcome is possible.
TEST(PowerCut, OtherBlocksKeepTheirContents)
{
    struct row {
        const host_cfi_chip_type* type;
        bool in_erase;
    };
    for (row r : {row{&slow_buffer_chip, true}, row{&slow_buffer_chip, false}, row{&slow_performance_chip, false}}) {
        const bool in_erase = r.in_erase;
        nor_rig rig({r.type, 1, 2, false});
        rig.f.erase_ns_override = 1000000000ull;
        ASSERT_TRUE(rig.probe());
        std::vector<u8> data(32);
        // Gives the first four blocks contents that differ from 0xff and from each other, so
        // damage to a neighbour of block 1 shows up in the comparison.
        for (int b = 0; b < 4; ++b) {
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = u8(b * 16 + i);
            ASSERT_EQ(rig.write(u64(b) * rig.mtd->erasesize, data.data(), data.size()), 0);
        }
        const u32 eb = rig.mtd->erasesize;
        // A copy of the chip's array rather than the shadow: the interrupted operation leaves
        // block 1 in a state the shadow cannot predict.
        std::vector<u8> before(rig.f.data, rig.f.data + rig.f.size);
        int ret = 1;
        worker w([&] {
            if (in_erase) {
                ret = rig.erase(eb, eb);
            } else {
                std::vector<u8> zeros(32, 0);
                ret = rig.write(u64(eb) + 64, zeros.data(), zeros.size());
            }
        });
        // 300 ms is well inside the 1 s erase and 10 ms well inside the 64 ms buffer program. If
        // the model's times change, these must still fall in the middle.
        msleep(in_erase ? 300 : 10);
        host_cfi_flash_power_cut(&rig.f);
        w.join();
        // Goes through all 16 blocks of 64 KiB and leaves out block 1, which was being worked on
        // and may hold anything.
        for (u32 ofs = 0; ofs < rig.f.size; ofs += eb) {
            if (ofs == eb)
                continue;
            EXPECT_EQ(std::memcmp(rig.f.data + ofs, before.data() + ofs, eb), 0)
                << r.type->name << (in_erase ? " erase" : " program") << " block at " << ofs;
        }
    }
}

// JEDEC-mode firmware-hub parts (0x0089/0x00ad) of 4 MiB, two chip sets.
constexpr host_cfi_chip_type intel_fwh = {
    "intel_fwh", 0x0001, 0x89, 0x00ad, 22, 0, 7, 0, 10, 4, 0, 4, 1, {{64, 0x10000}}, '1', 0x02, 0x01, 1, false};

// The chip type has to carry the identifiers that select this lock method. The capture starts
// after the probe, so the message looked for must come from the helper, which is handed the
// command set's set-up function.
TEST(FwhLock, RegistersFourMegabytesBelowTheChipSet)
{
    nor_rig rig({&intel_fwh, 1, 2, false, 2});
    ASSERT_TRUE(rig.probe());
    EXPECT_NE(rig.mtd->_lock, nullptr);
    console_capture cap;
    expect_fwh_register_writes(rig, cfi_cmdset_0001);
    EXPECT_NE(log_text.find("using fwh lock/unlock method"), std::string::npos);
}

}  // namespace
}  // namespace nortest
