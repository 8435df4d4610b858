// Whole-volume updates and atomic LEB changes through the volume node, in
// random write sizes; direct writes; reads of static and dynamic volumes;
// an update left unfinished; and a power cut at every program and erase of
// an update and of a LEB change.
#include <random>

#include "alloc_fault.h"
#include "ubi_nodes.h"

namespace {

using namespace orvek;
using namespace ubitest;

// Drives volume updates, LEB changes and direct writes through volume nodes on a 32-block NAND
// model and checks what the caller reads back, what the volume structure holds and what a new
// attach finds. The tests share the fixture's flash, the global watch on programs and erases, and
// this list of volume ids, which a notifier fills. An ioctl with its record at REC starts an
// update or a change, writes then feed it from DATA, and the write that completes the announced
// size ends it. Detaching and attaching again shows whether a result is really on flash.
std::vector<unsigned long> updated;
int count_updates(notifier_block*, unsigned long code, void* p)
{
    // Other events, such as those for volumes made by mkvol, are passed over, so the list holds
    // finished updates alone.
    if (code == UBI_EVT_UPDATED)
        updated.push_back(static_cast<ubi_volume_notification*>(p)->vi.vol_id);
    return NOTIFY_OK;
}

class UbiUpdate : public UbiNodes {
protected:
    notifier_block nb = {count_updates, nullptr, 0};
    // The base sets up the user memory and the watch first, then start() attaches an empty chip.
    // The notifier comes last, and the list is cleared because it is global and outlives each
    // test.
    void SetUp() override
    {
        UbiNodes::SetUp();
        start(nullptr, 32);
        ASSERT_EQ(ubi_register_volume_notifier(&nb, 1), 0);
        updated.clear();
    }
    void TearDown() override
    {
        // nb is a member of the fixture, so it must leave the notifier chain before the fixture is
        // destroyed. The base TearDown then detaches UBI with no callback of this test registered.
        ubi_unregister_volume_notifier(&nb);
        UbiNodes::TearDown();
    }
};

TEST_F(UbiUpdate, UpdatesOfEverySizeReadBackAndSurviveReattach)
{
    ASSERT_EQ(mkvol(0, 4 * LEB, DYN, "dyn"), 0);
    ASSERT_EQ(mkvol(1, 4 * LEB, STAT, "st"), 0);
    std::mt19937 rng(7);
    // The sizes sit on and around LEB edges: nothing, one byte, one byte short of a LEB, exact
    // LEBs, a half-filled last LEB, and the full volume.
    const size_t sizes[] = {0, 1, LEB - 1, LEB, 2 * LEB, 3 * LEB + LEB / 2, 4 * LEB};
    for (int vol_id : {0, 1}) {
        for (size_t size : sizes) {
            SCOPED_TRACE("volume " + std::to_string(vol_id) + ", " + std::to_string(size) + " bytes");
            // The seed follows the size, so data left over from the previous round would not pass
            // for this round's.
            std::vector<u8> data = nandtest::pattern(size, u32(size + 1));
            updated.clear();
            // Pieces run from 1 to 169301 bytes (LEB + LEB / 3), so a write may end inside a LEB
            // or cross into the next. With size 0 no write happens and the ioctl alone completes
            // the update.
            ASSERT_EQ(update(vol_id, data, [&] { return size_t(1 + rng() % (LEB + LEB / 3)); }), 0);
            EXPECT_EQ(updated, std::vector<unsigned long>{unsigned(vol_id)});
            ubi_volume* vol = f->vol(vol_id);
            EXPECT_FALSE(vol->upd_marker);
            EXPECT_FALSE(vol->updating);
            std::vector<u8> want = data;
            if (vol_id == 0) {
                // A dynamic volume reads back at its full size, with 0xFF where no data was
                // written. For a size of exactly LEB, LEB 0 is mapped and LEB 1 is not, since LEB
                // < LEB is false.
                want.resize(4 * size_t(LEB), 0xff);
                // Nothing is written beyond the data.
                for (int l = 0; l < 4; l++)
                    EXPECT_EQ(ubi_eba_is_mapped(vol, l), size_t(l) * LEB < size) << l;
            } else {
                EXPECT_EQ(vol->used_bytes, s64(size));
                // Rounds up: 3.5 LEBs are 444416 bytes, giving 4 used LEBs with 63488 bytes in the
                // last. Size 0 gives 0 used LEBs, yet last_eb_bytes is then LEB, as for any exact
                // multiple.
                EXPECT_EQ(vol->used_ebs, int((size + LEB - 1) / LEB));
                EXPECT_EQ(vol->last_eb_bytes, size % LEB ? int(size % LEB) : LEB);
            }
            EXPECT_EQ(read_volume(vol_id), want);
            // The new attach has to rebuild the sizes and the mapping from flash alone. A dynamic
            // volume always reports its full size as used_bytes, whatever the last update held.
            ASSERT_EQ(f->detach(), 0);
            ASSERT_EQ(f->attach(), 0);
            EXPECT_EQ(read_volume(vol_id), want);
            EXPECT_EQ(f->vol(vol_id)->used_bytes, vol_id == 0 ? 4 * s64(LEB) : s64(size));
        }
    }
    // A dynamic update whose last LEB is all 0xFF leaves that LEB unmapped;
    // one whose last LEB holds one byte writes a single I/O unit.
    std::vector<u8> data(2 * LEB, 0xff);
    std::fill(data.begin(), data.begin() + LEB, 0x11);
    // The update announces both LEBs, but trailing 0xFF bytes are not programmed, so the second
    // LEB has nothing to write.
    ASSERT_EQ(update(0, data, [] { return size_t(LEB); }), 0);
    EXPECT_TRUE(ubi_eba_is_mapped(f->vol(0), 0));
    EXPECT_FALSE(ubi_eba_is_mapped(f->vol(0), 1));
    data[LEB] = 0x22;
    watch.ops = 0;
    ASSERT_EQ(update(0, data, [] { return size_t(LEB); }), 0);
    EXPECT_TRUE(ubi_eba_is_mapped(f->vol(0), 1));
    std::vector<u8> got = read_volume(0);
    // The volume has 4 LEBs and reads back whole, so only the two updated ones are compared.
    EXPECT_EQ(slice(got, 0, 2 * LEB), data);
}

TEST_F(UbiUpdate, ExtraBytesAreIgnoredAndTheNodeIsReadWriteAgain)
{
    ASSERT_EQ(mkvol(0, 2 * LEB, STAT, "st"), 0);
    std::vector<u8> data = nandtest::pattern(3000, 9);
    int fd = open_node(vol_node(0), O_RDWR);
    ASSERT_GE(fd, 0);
    // Announces 1000 bytes although 3000 are at hand; this number decides when the update ends.
    put(REC, s64(1000));
    ASSERT_EQ(ioctl(fd, UBI_CMD_VOLUP, REC), 0);
    EXPECT_EQ(f->vol(0)->exclusive, 1);
    // While the update runs, the descriptor is exclusive and takes only update data; reading and
    // seeking are refused.
    EXPECT_EQ(read_fd(fd, 10), -EBUSY);
    EXPECT_EQ(lseek(fd, 0), -EBUSY);
    EXPECT_EQ(write_fd(fd, data.data(), 600), 600);
    // 600 of the 1000 bytes are in, so 400 of these 2400 are taken. That write also completes the
    // update and turns the descriptor from exclusive back into an ordinary writer.
    EXPECT_EQ(write_fd(fd, data.data() + 600, 2400), 400) << "the bytes taken";
    EXPECT_EQ(f->vol(0)->exclusive, 0);
    EXPECT_EQ(f->vol(0)->writers, 1);
    EXPECT_EQ(lseek(fd, 0), 0);
    // A static volume ends at its used bytes, not at its 2 LEBs, so a request for 5000 returns
    // 1000.
    EXPECT_EQ(read_fd(fd, 5000), 1000);
    EXPECT_EQ(get_bytes(DATA, 1000), slice(data, 0, 1000));
    EXPECT_EQ(read_fd(fd, 10), 0) << "nothing beyond the data";
    // An update of 0 bytes empties the volume at once.
    put(REC, s64(0));
    updated.clear();
    EXPECT_EQ(ioctl(fd, UBI_CMD_VOLUP, REC), 0);
    EXPECT_EQ(updated.size(), 1u);
    EXPECT_EQ(f->vol(0)->writers, 1);
    EXPECT_FALSE(f->vol(0)->updating);
    EXPECT_EQ(f->vol(0)->used_bytes, 0);
    // A second opener makes the update impossible.
    int other = open_node(vol_node(0), O_RDONLY);
    // An update needs the volume to itself. Even a reader counts as a user, so the writer and this
    // reader make the 2 named in the log.
    ASSERT_GE(other, 0);
    libtest::log_capture log;
    put(REC, s64(10));
    EXPECT_EQ(ioctl(fd, UBI_CMD_VOLUP, REC), -EBUSY);
    EXPECT_NE(log.text().find("2 users for volume 0"), std::string::npos) << log.text();
    close_fd(other);
    close_fd(fd);
}

TEST_F(UbiUpdate, AnUnfinishedUpdateLeavesTheVolumeDamaged)
{
    ASSERT_EQ(mkvol(0, 3 * LEB, STAT, "st"), 0);
    std::vector<u8> data = nandtest::pattern(2 * LEB, 4);
    int fd = open_node(vol_node(0), O_RDWR);
    put(REC, s64(data.size()));
    ASSERT_EQ(ioctl(fd, UBI_CMD_VOLUP, REC), 0);
    // One full LEB and 100 bytes of the next arrive out of 2 LEBs announced; closing the node now
    // abandons the update.
    EXPECT_EQ(write_fd(fd, data.data(), LEB + 100), LEB + 100);
    libtest::log_capture log;
    close_fd(fd);
    EXPECT_NE(log.text().find("update of volume 0 not finished, volume is damaged"), std::string::npos)
        << log.text();
    EXPECT_TRUE(f->vol(0)->upd_marker);
    EXPECT_FALSE(f->vol(0)->updating);
    long err = 0;
    // The damaged volume can still be opened; it is the read that fails with -EBADF. The kernel
    // interface below behaves the same way: opening works, the query fails.
    EXPECT_TRUE(read_volume(0, &err).empty());
    EXPECT_EQ(err, -EBADF);
    ubi_volume_desc* d = ubi_open_volume(f->ubi_num, 0, UBI_OPEN_RO);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(ubi_is_mapped(d, 0), -EBADF);
    ubi_close_volume(d);
    ASSERT_EQ(f->detach(), 0);
    ASSERT_EQ(f->attach(), 0);
    EXPECT_TRUE(f->vol(0)->upd_marker) << "the marker is on flash";
    // A complete update is the way out of the damaged state and clears the marker. The 253952
    // bytes go in four writes, three of 77777 and one of 20621, the second crossing into LEB 1.
    ASSERT_EQ(update(0, data, [] { return size_t(77777); }), 0);
    EXPECT_FALSE(f->vol(0)->upd_marker);
    EXPECT_EQ(read_volume(0), data);
}

// A LEB change that cannot get its buffer is not in progress: the next
// write is an ordinary one, and a new change works.
TEST_F(UbiUpdate, ALebChangeWithoutMemoryStartsNothing)
{
    ASSERT_EQ(mkvol(0, 3 * LEB, DYN, "dyn"), 0);
    std::vector<u8> b = nandtest::pattern(5000, 2);
    int fd = open_node(vol_node(0), O_RDWR);
    ASSERT_GE(fd, 0);
    ubi_leb_change_record ch{};
    ch.lnum = 1;
    ch.bytes = 5000;
    put(REC, ch);
    // The fault window covers the first 0x400 bytes of code from ubi_start_leb_change, so the
    // failure is aimed at the buffer allocated there and not at others made during the ioctl.
    faults.lo = reinterpret_cast<const void*>(&ubi_start_leb_change);
    faults.hi = static_cast<const char*>(faults.lo) + 0x400;
    alloc_fault_arm(0);
    EXPECT_EQ(ioctl(fd, UBI_CMD_LEB_CHANGE, REC), -ENOMEM);
    // Must be off before the second change below, which has to get its buffer.
    faults.armed = false;
    EXPECT_FALSE(f->vol(0)->changing_leb);
    EXPECT_EQ(f->vol(0)->exclusive, 0);
    EXPECT_EQ(write_fd(fd, b.data(), 2048), -EPERM) << "an ordinary write: direct writes are off";
    // The record is still at REC, because write_fd places its bytes at DATA.
    ASSERT_EQ(ioctl(fd, UBI_CMD_LEB_CHANGE, REC), 0);
    EXPECT_EQ(write_fd(fd, b.data(), 5000), 5000);
    EXPECT_FALSE(f->vol(0)->changing_leb);
    close_fd(fd);
}

TEST_F(UbiUpdate, LebChangesAndDirectWrites)
{
    ASSERT_EQ(mkvol(0, 3 * LEB, DYN, "dyn"), 0);
    ASSERT_EQ(mkvol(1, LEB, STAT, "st"), 0);
    std::vector<u8> a = nandtest::pattern(LEB, 1), b = nandtest::pattern(5000, 2);
    int fd = open_node(vol_node(0), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write_fd(fd, a.data(), 2048), -EPERM) << "direct writes are off";
    ubi_leb_change_record ch{};
    ch.lnum = 1;
    ch.bytes = 5000;
    put(REC, ch);
    ASSERT_EQ(ioctl(fd, UBI_CMD_LEB_CHANGE, REC), 0);
    EXPECT_EQ(f->vol(0)->exclusive, 1);
    // 3000 and 2000 bytes add up to the announced 5000; the second write completes the change and
    // gives up the exclusive hold.
    EXPECT_EQ(write_fd(fd, b.data(), 3000), 3000);
    EXPECT_EQ(write_fd(fd, b.data() + 3000, 2000), 2000);
    EXPECT_EQ(f->vol(0)->writers, 1);
    EXPECT_FALSE(f->vol(0)->changing_leb);
    EXPECT_TRUE(updated.empty()) << "a LEB change is no update";
    // A change of 0 bytes maps an empty LEB at once.
    ch.lnum = 2;
    ch.bytes = 0;
    put(REC, ch);
    ASSERT_EQ(ioctl(fd, UBI_CMD_LEB_CHANGE, REC), 0);
    EXPECT_TRUE(ubi_eba_is_mapped(f->vol(0), 2));
    EXPECT_EQ(f->vol(0)->writers, 1);
    // These requests take a bare LEB number as their record. It stays at REC, so the next three
    // calls all act on LEB 2.
    put(REC, s32(2));
    EXPECT_EQ(ioctl(fd, UBI_CMD_LEB_ISMAP, REC), 1);
    EXPECT_EQ(ioctl(fd, UBI_CMD_LEB_UNMAP, REC), 0);
    EXPECT_EQ(ioctl(fd, UBI_CMD_LEB_ISMAP, REC), 0);
    ubi_map_record mr{};
    mr.lnum = 2;
    put(REC, mr);
    EXPECT_EQ(ioctl(fd, UBI_CMD_LEB_MAP, REC), 0);
    // Mapping a LEB that is already mapped is refused with -EBADMSG.
    EXPECT_EQ(ioctl(fd, UBI_CMD_LEB_MAP, REC), -EBADMSG);
    // LEB 1 still holds the 5000 changed bytes. It has to be empty again, as the direct write
    // below programs its first pages.
    put(REC, s32(1));
    EXPECT_EQ(ioctl(fd, UBI_CMD_LEB_ERASE, REC), 0);
    EXPECT_FALSE(ubi_eba_is_mapped(f->vol(0), 1));
    // Direct writes after the property.
    ubi_volprop_record prop{};
    prop.property = UBI_VOL_PROP_DIRECT_WRITE;
    prop.value = 1;
    put(REC, prop);
    ASSERT_EQ(ioctl(fd, UBI_CMD_SETVOLPROP, REC), 0);
    EXPECT_TRUE(f->vol(0)->direct_writes);
    libtest::log_capture log;
    ASSERT_EQ(lseek(fd, LEB - 2048), LEB - 2048);
    // The position is a multiple of the 2048-byte page but the length of 1000 is not; the next
    // case has the good length at a bad position.
    EXPECT_EQ(write_fd(fd, a.data(), 1000), -EINVAL);
    EXPECT_NE(log.text().find("unaligned write length"), std::string::npos) << log.text();
    ASSERT_EQ(lseek(fd, 1000), 1000);
    EXPECT_EQ(write_fd(fd, a.data(), 2048), -EINVAL);
    EXPECT_NE(log.text().find("unaligned position"), std::string::npos) << log.text();
    // 6144 bytes across the end of LEB 0 into LEB 1.
    ASSERT_EQ(lseek(fd, LEB - 2048), LEB - 2048);
    // The first 2048 bytes fill the last page of LEB 0 and the other 4096 go to the start of LEB
    // 1.
    EXPECT_EQ(write_fd(fd, a.data(), 6144), 6144);
    ASSERT_EQ(lseek(fd, 3 * LEB), 3 * LEB);
    EXPECT_EQ(write_fd(fd, a.data(), 2048), 0) << "nothing beyond the volume";
    close_fd(fd);
    std::vector<u8> want(3 * size_t(LEB), 0xff);
    std::copy(a.begin(), a.begin() + 6144, want.begin() + LEB - 2048);
    // LEB 1 was changed and erased again; LEB 2 is mapped and empty.
    EXPECT_EQ(read_volume(0), want);
    // The static volume takes no direct writes even with the property.
    fd = open_node(vol_node(1), O_RDWR);
    put(REC, prop);
    ASSERT_EQ(ioctl(fd, UBI_CMD_SETVOLPROP, REC), 0);
    EXPECT_EQ(write_fd(fd, a.data(), 2048), -EROFS);
    close_fd(fd);
}

// A power cut at the n-th program or erase, for every n, while the work
// runs; after a new attach the result is the old state, a damaged volume
// (update), or the new state.
TEST_F(UbiUpdate, CutAtEveryProgramAndEraseOfAnUpdateAndALebChange)
{
    ASSERT_EQ(mkvol(0, 3 * LEB, STAT, "st"), 0);
    ASSERT_EQ(mkvol(1, 2 * LEB, DYN, "dyn"), 0);
    // The old contents take 2 LEBs and the new ones 3, so a mix of both would match neither.
    std::vector<u8> old_st = nandtest::pattern(LEB + 10, 1), new_st = nandtest::pattern(2 * LEB + LEB / 2, 2);
    std::vector<u8> old_leb = nandtest::pattern(LEB, 3), new_leb = nandtest::pattern(LEB, 4);
    ASSERT_EQ(update(0, old_st, [] { return size_t(LEB); }), 0);
    {
        ubi_volume_desc* d = ubi_open_volume(f->ubi_num, 1, UBI_OPEN_RW);
        ASSERT_EQ(ubi_leb_write(d, 0, old_leb.data(), 0, LEB), 0);
        ubi_close_volume(d);
    }
    // Qualified because the fixture inherits a settle() of its own that takes no device. Pending
    // works must finish before the dump, so that each round starts from a flash at rest.
    ubitest::settle(f->ubi());
    ASSERT_EQ(f->detach(), 0);
    std::vector<u8> img = f->dump();
    f.reset();
    for (int work = 0; work < 2; work++) {
        long total = -1;
        int old_seen = 0, new_seen = 0, damaged = 0;
        // The round with cut 0 runs without a power cut and sets total; rounds 1 to total then
        // each lose power at that operation. A total of 10 makes 11 rounds.
        for (long cut = 0; total < 0 || cut <= total; cut++) {
            SCOPED_TRACE((work ? "LEB change, cut at " : "update, cut at ") + std::to_string(cut));
            f = flash::make_nand(32);
            watch.active = false;
            f->load(img);
            watch.active = true;
            nandtest::quiet_log quiet;
            ASSERT_EQ(f->attach(), 0);
            // Zeroed after the attach, so that the cut position counts from the start of the work
            // and not from the loading or the scan.
            watch.ops = 0;
            watch.cut_at = total < 0 ? -1 : cut;
            if (work == 0) {
                (void)update(0, new_st, [] { return size_t(50000); });
            } else {
                int fd = open_node(vol_node(1), O_RDWR);
                ubi_leb_change_record ch{};
                // lnum stays 0, the LEB that holds old_leb.
                ch.bytes = LEB;
                put(REC, ch);
                if (ioctl(fd, UBI_CMD_LEB_CHANGE, REC) == 0)
                    (void)write_fd(fd, new_leb.data(), LEB);
                close_fd(fd);
            }
            (void)ubi_wl_flush(f->ubi(), UBI_ALL, UBI_ALL);
            // Taken after the flush, so erases of the replaced blocks are counted and get their
            // own cuts.
            if (total < 0)
                total = watch.ops;
            // Detached while the power is still gone, so that nothing done on the way out can
            // alter the flash as the cut left it. Only then is power restored for the attach.
            ASSERT_EQ(f->detach(1), 0);
            watch.cut = false;
            watch.cut_at = -1;
            ASSERT_EQ(f->attach(), 0);
            long err = 0;
            if (work == 0) {
                std::vector<u8> got = read_volume(0, &err);
                // Three outcomes are allowed: marked as damaged and unreadable, wholly new, or
                // wholly old. Mixed contents without the marker fail the comparison with old_st.
                if (f->vol(0)->upd_marker) {
                    EXPECT_EQ(err, -EBADF);
                    damaged++;
                } else if (got == new_st) {
                    new_seen++;
                } else {
                    EXPECT_EQ(got, old_st);
                    old_seen++;
                }
            } else {
                std::vector<u8> got = slice(read_volume(1, &err), 0, LEB);
                EXPECT_EQ(err, 0);
                // A LEB change has no damaged state: the read must succeed and give one of the two
                // contents in full.
                EXPECT_TRUE(got == old_leb || got == new_leb);
                (got == old_leb ? old_seen : new_seen)++;
            }
            f.reset();
        }
        EXPECT_GT(total, 3);
        // Each outcome has to turn up at least once, which shows that the cuts fell before, during
        // and after the switch from old to new.
        EXPECT_GT(old_seen, 0);
        EXPECT_GT(new_seen, 0);
        if (work == 0) {
            EXPECT_GT(damaged, 0);
        }
    }
}

}  // namespace
