// The debugging aids: the debugfs knobs of a device, faults the I/O and
// general self-checks catch, the emulated power cut, the erase-counter
// listing, and the record dumps line by line.
#include <sstream>

#include "lib/debugfs_files.h"
#include "ubi_rig.h"

namespace {

using namespace orvek;
using namespace ubitest;

// The watch is a global shared by the tests, so SetUp replaces it whole and a cut or fault planted
// earlier cannot leak in. Each test puts its own flash into f, because the starting images differ
// between them.
struct UbiDebug : ::testing::Test {
    std::unique_ptr<flash> f;
    void SetUp() override
    {
        watch = flash_watch{};
        watch.active = true;
    }
    void TearDown() override
    {
        // The flash goes first, while the watch is still active, so programs issued during its
        // destruction are counted before the total is checked.
        f.reset();
        EXPECT_EQ(watch.bit_set_violations, 0);
    }
    // The device number is read at each call, so f must hold a flash whenever a knob is named.
    std::string knob(const char* name) { return "ubi/ubi" + std::to_string(f->ubi_num) + "/" + name; }
    long write_knob(const char* name, const std::string& text)
    {
        // The text goes by length, without a terminator. The result is the count of bytes taken or
        // a negative errno.
        return debugfs_files::write_file(knob(name).c_str(), text.data(), text.size());
    }
    std::string read_knob(const char* name)
    {
        char buf[4096];
        ssize_t n = debugfs_files::read_file(knob(name).c_str(), buf, sizeof buf);
        // An error becomes text such as "error -2", so a failed comparison shows the errno and a
        // negative n is never used as a size.
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the newline, a trailing newline adds no empty last entry, and empty text gives
    // an empty vector. A NUL byte stays part of its line.
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST_F(UbiDebug, KnobsReadAndTakeTheirValues)
{
    f = flash::make_nand(32);
    ASSERT_EQ(f->attach(), 0);
    const char* switches[] = {"chk_gen",         "chk_io",
                              "chk_fastmap",     "tst_disable_bgt",
                              "tst_emulate_bitflips", "tst_emulate_io_failures"};
    for (const char* k : switches) {
        SCOPED_TRACE(k);
        EXPECT_EQ(read_knob(k), "0\n");
        EXPECT_EQ(write_knob(k, "abc"), -EINVAL);
        // The result is the length of the whole text, 19 bytes, although the tail has no effect on
        // the value.
        EXPECT_EQ(write_knob(k, "1 and then anything"), 19) << "only the first character counts";
        EXPECT_EQ(read_knob(k), "1\n");
        EXPECT_EQ(write_knob(k, "0\n"), 2);
        EXPECT_EQ(read_knob(k), "0\n");
    }
    // This reference points into the attached device, so the checks made through it must come
    // before the detach.
    ubi_debug_info& d = f->ubi()->dbg;
    EXPECT_EQ(write_knob("chk_io", "1"), 1);
    EXPECT_TRUE(d.chk_io);
    EXPECT_FALSE(d.chk_gen);
    EXPECT_EQ(write_knob("chk_io", "0"), 1);
    // The rows run in order and build on each other: a refused write must leave the value of the
    // row before, so "x" still reads 2 after "0x2". The power cut knob keeps the low two bits,
    // which turns both 7 and -1 into 3. The limits are unsigned and refuse -1. The prefix picks
    // the base, so "010" is octal and reads 8.
    const struct {
        const char* knob;
        const char* text;
        long result;
        const char* reads;
    } numbers[] = {
        {"tst_emulate_power_cut", "7", 1, "3\n"},          {"tst_emulate_power_cut", "0x2\n", 4, "2\n"},
        {"tst_emulate_power_cut", "x", -EINVAL, "2\n"},     {"tst_emulate_power_cut", "-1", 2, "3\n"},
        {"tst_emulate_power_cut_min", "010", 3, "8\n"},
        {"tst_emulate_power_cut_min", "-1", -EINVAL, "8\n"}, {"tst_emulate_power_cut_max", "4294967295", 10, "4294967\n"},  // only 7 characters are read
        {"tst_emulate_power_cut_max", "12\n", 3, "12\n"},   {"tst_emulate_power_cut_max", "1.5", -EINVAL, "12\n"},
    };
    for (const auto& c : numbers) {
        SCOPED_TRACE(std::string(c.knob) + " <- " + c.text);
        EXPECT_EQ(write_knob(c.knob, c.text), c.result);
        EXPECT_EQ(read_knob(c.knob), c.reads);
    }
    // These are the last accepted values of the table, seen in the device itself: 8 from "010", 12
    // from "12\n" and 3 from "-1".
    EXPECT_EQ(d.power_cut_min, 8u);
    EXPECT_EQ(d.power_cut_max, 12u);
    EXPECT_EQ(d.emulate_power_cut, 3u);
    // The number is copied before the detach, because the path below has to name a device that is
    // no longer attached.
    int num = f->ubi_num;
    ASSERT_EQ(f->detach(), 0);
    char buf[8];
    std::string gone = "ubi/ubi" + std::to_string(num) + "/chk_gen";
    EXPECT_EQ(debugfs_files::read_file(gone.c_str(), buf, sizeof buf), -ENOENT) << "the directory went with the device";
}

TEST_F(UbiDebug, IoChecksCatchAWriteOverData)
{
    f = flash::make_nand(32);
    f->load(read_file(fixture("nand_small.img")));
    ASSERT_EQ(f->attach(), 0);
    ubi_device* ubi = f->ubi();
    ubi_volume* vol = f->vol(0);
    std::vector<u8> data = nandtest::pattern(4096, 1);
    ASSERT_EQ(ubi_eba_write_leb(ubi, vol, 0, data.data(), 0, 4096), 0);
    // The PEB is looked up after the write, since it is the write that maps LEB 0.
    int pnum = vol->eba_tbl->entries[0].pnum;
    ASSERT_EQ(write_knob("chk_io", "1"), 1);
    libtest::log_capture log;
    // The same range again: not erased, so the check refuses the program.
    EXPECT_EQ(ubi_io_write(ubi, data.data(), pnum, ubi->leb_start, 2048), -EINVAL);
    std::string t = log.text();
    EXPECT_NE(t.find("flash region at PEB " + std::to_string(pnum) + ":" + std::to_string(ubi->leb_start) +
                     ", length 2048 does not contain all 0xFF bytes"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("self-check failed for PEB " + std::to_string(pnum)), std::string::npos);
    // The dump uses PEB offsets: the data area starts at 4096 on this chip, and 4096 + 2048 gives
    // 6144.
    EXPECT_NE(t.find("hex dump of the 4096-6144 region"), std::string::npos);
    // Writing after the data passes every check, the read-back included.
    log.clear();
    // Offset 4096 is the first byte behind the earlier data, so the range is still erased.
    EXPECT_EQ(ubi_eba_write_leb(ubi, vol, 0, data.data(), 4096, 4096), 0);
    EXPECT_EQ(log.text().find("self-check failed"), std::string::npos) << log.text();
    // A PEB whose EC header is gone is refused for data.
    ASSERT_EQ(write_knob("chk_io", "0"), 1);
    int torture = 0;
    settle(ubi);
    // With the background thread disabled, no queued work runs while the test holds a PEB of its
    // own.
    ASSERT_EQ(write_knob("tst_disable_bgt", "1"), 1);
    // Take a free PEB out of wear levelling for the test.
    int p = ubi_wl_get_peb(ubi);
    ASSERT_GE(p, 0);
    // The synchronous erase returns the number of erasures and writes no new EC header, so the PEB
    // is left with 0xFF bytes only.
    ASSERT_GT(ubi_io_sync_erase(ubi, p, &torture), 0);
    ASSERT_EQ(write_knob("chk_io", "1"), 1);
    log.clear();
    EXPECT_EQ(ubi_io_write(ubi, data.data(), p, ubi->leb_start, 2048), -EINVAL);
    // The erased header holds 0xFFFFFFFF where its checksum belongs, which does not match the CRC
    // calculated over its other bytes.
    EXPECT_NE(log.text().find("bad CRC, calculated"), std::string::npos) << log.text();
    ASSERT_EQ(write_knob("chk_io", "0"), 1);
    // The PEB belongs to no LEB, hence the two unknown values. Giving it back queues an erase,
    // which can run once the thread is enabled again below.
    ASSERT_EQ(ubi_wl_put_peb(ubi, UBI_UNKNOWN, UBI_UNKNOWN, p, 1), 0);
    ASSERT_EQ(write_knob("tst_disable_bgt", "0"), 1);
    settle(ubi);
}

TEST_F(UbiDebug, GeneralChecksCatchADisagreeingVolumeRecord)
{
    f = flash::make_nand(32);
    f->load(read_file(fixture("nand.img")));
    ASSERT_EQ(f->attach(), 0);
    ubi_device* ubi = f->ubi();
    // Each fault changes one thing, in the volume table record or in the volume structure, so that
    // the two disagree or a field breaks its own rule. The lambdas capture nothing, which lets
    // them convert to plain function pointers. In the name length case the field is set to 3 while
    // the message says 4: the number printed is the measured length, not the field.
    const struct {
        const char* what;
        void (*plant)(ubi_device*, ubi_volume*);
        const char* message;
    } faults[] = {
        {"record alignment", [](ubi_device* u, ubi_volume*) { u->vtbl[0].alignment = cpu_to_be32(2048); },
         "volume info is different"},
        {"record name", [](ubi_device* u, ubi_volume*) { u->vtbl[0].name[0] = 'D'; }, "volume info is different"},
        {"used LEBs of a dynamic volume", [](ubi_device*, ubi_volume* v) { v->used_ebs -= 1; }, "bad used_ebs"},
        {"data bytes", [](ubi_device*, ubi_volume* v) { v->used_bytes += 1; }, "bad used_bytes"},
        {"data pad", [](ubi_device*, ubi_volume* v) { v->data_pad = 4; }, "bad data_pad, has to be 0"},
        {"name length", [](ubi_device*, ubi_volume* v) { v->name_len = 3; }, "bad name_len 4"},
        {"marker and corruption", [](ubi_device*, ubi_volume* v) { v->upd_marker = v->corrupted = 1; },
         "update marker and corrupted simultaneously"},
    };
    for (const auto& c : faults) {
        SCOPED_TRACE(c.what);
        ubi_vtbl_record saved_rec = ubi->vtbl[0];
        ubi_volume saved_vol;
        // The structure is saved and put back as raw bytes, which undoes whatever field a fault
        // touches without naming it here.
        std::memcpy(static_cast<void*>(&saved_vol), f->vol(0), sizeof saved_vol);
        // The check has to pass before the fault is planted. This also proves that the case before
        // was undone completely.
        EXPECT_EQ(ubi_self_check_volume_for_test(ubi, 0), 0);
        c.plant(ubi, f->vol(0));
        libtest::log_capture log;
        EXPECT_EQ(ubi_self_check_volume_for_test(ubi, 0), -EINVAL);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("self-check failed for volume 0"), std::string::npos);
        EXPECT_NE(log.text().find("Volume information dump:"), std::string::npos);
        EXPECT_NE(log.text().find("Volume table record 0 dump:"), std::string::npos);
        ubi->vtbl[0] = saved_rec;
        std::memcpy(static_cast<void*>(f->vol(0)), &saved_vol, sizeof saved_vol);
    }
    // An empty slot whose record reserves PEBs.
    ubi->vtbl[5].reserved_pebs = cpu_to_be32(1);
    libtest::log_capture log;
    EXPECT_EQ(ubi_self_check_volume_for_test(ubi, 5), -EINVAL);
    EXPECT_NE(log.text().find("no volume info, but volume exists"), std::string::npos);
    // The record is emptied again so that teardown works on a consistent volume table.
    ubi->vtbl[5].reserved_pebs = cpu_to_be32(0);
}

TEST_F(UbiDebug, PowerCutAtTheFourthVidHeaderWrite)
{
    f = flash::make_nand(32);
    f->load(read_file(fixture("nand.img")));
    ASSERT_EQ(f->attach(), 0);
    // Outstanding work is finished before the cut is armed, because a wear-levelling move would
    // write a VID header of its own and use up a count.
    settle(f->ubi());
    // Equal limits leave nothing to chance: the counter starts at 3. Both are set before the cut
    // is enabled, since the counter is loaded from them at the first matching write.
    ASSERT_EQ(write_knob("tst_emulate_power_cut_min", "3"), 1);
    ASSERT_EQ(write_knob("tst_emulate_power_cut_max", "3"), 1);
    // The value 2 selects VID header writes, so writes of EC headers do not count.
    ASSERT_EQ(write_knob("tst_emulate_power_cut", "2"), 1);
    ubi_volume_desc* d = ubi_open_volume(f->ubi_num, 0, UBI_OPEN_RW);
    ASSERT_FALSE(IS_ERR(d));
    libtest::log_capture log;
    // Each map of an unmapped LEB writes one VID header.
    for (int l = 3; l < 6; l++) {
        SCOPED_TRACE(l);
        EXPECT_EQ(ubi_leb_map(d, l), 0);
        EXPECT_FALSE(f->ubi()->ro_mode);
    }
    // The first map loads the counter with 3, the second and third bring it to 2 and 1, and the
    // fourth takes it to 0, which is the cut.
    EXPECT_EQ(f->ubi()->dbg.power_cut_counter, 1u);
    EXPECT_EQ(ubi_leb_map(d, 6), -EROFS);
    EXPECT_TRUE(f->ubi()->ro_mode);
    EXPECT_NE(log.text().find("XXXXXXXXXXXXXXX emulating a power cut XXXXXXXXXXXXXXXX"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("switch to read-only mode"), std::string::npos);
    // Read-only mode lasts after the cut, so a map of another LEB is refused as well.
    EXPECT_EQ(ubi_leb_map(d, 7), -EROFS);
    ubi_close_volume(d);
    // Attaching again rebuilds the mapping from flash alone: the three completed headers must be
    // found, and the interrupted one must have left nothing.
    ASSERT_EQ(f->detach(), 0);
    ASSERT_EQ(f->attach(), 0);
    d = ubi_open_volume(f->ubi_num, 0, UBI_OPEN_RO);
    for (int l = 3; l < 6; l++)
        EXPECT_EQ(ubi_is_mapped(d, l), 1) << l;
    EXPECT_EQ(ubi_is_mapped(d, 6), 0);
    ubi_close_volume(d);
}

TEST_F(UbiDebug, EraseCounterListingSkipsABadPeb)
{
    f = flash::make_nand(32);
    // The block is marked before the attach, so it never gets a wear-levelling entry. The cast
    // makes the multiplication 64 bits wide.
    ASSERT_EQ(mtd_block_markbad(f->mtd, loff_t(5) * f->mtd->erasesize), 0);
    ASSERT_EQ(f->attach(), 0);
    ubi_device* ubi = f->ubi();
    settle(ubi);
    std::string text = read_knob("detailed_erase_block_info");
    std::vector<std::string> lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "physical_block_number\terase_count");
    std::vector<std::string> want = {"physical_block_number\terase_count"};
    char line[64];
    for (int p = 0; p < 32; p++) {
        if (p == 5)
            continue;
        // The expected counters come from the wear-levelling entries, read after the device has
        // settled so that they still match the listing.
        ubi_wl_entry* e = ubi->lookuptbl[p];
        ASSERT_NE(e, nullptr) << p;
        snprintf(line, sizeof line, "%-22d\t%-11d", p, e->ec);
        want.push_back(line);
    }
    EXPECT_EQ(lines, want);
    EXPECT_EQ(text.find("\n5 "), std::string::npos);
    // The number is padded to 22 columns and followed by a tab, 23 characters; the counter column
    // of 11 makes 34.
    EXPECT_EQ(lines[1].substr(0, 23), "0                     \t");
    EXPECT_EQ(lines[1].size(), 34u);
}

TEST_F(UbiDebug, DumpsLineByLine)
{
    libtest::log_capture log;
    ubi_vtbl_record empty{};
    // A zeroed record has no name, and the dump ends there with eight lines: no checksum line
    // follows.
    ubi_dump_vtbl_record(&empty, 7);
    EXPECT_EQ(lines_of(log.text()),
              (std::vector<std::string>{"Volume table record 7 dump:", "\treserved_pebs   0", "\talignment       0",
                                        "\tdata_pad        0", "\tvol_type        0", "\tupd_marker      0",
                                        "\tname_len        0", "\tname            NULL"}));
    log.clear();
    ubi_vtbl_record r{};
    r.reserved_pebs = cpu_to_be32(9);
    r.alignment = cpu_to_be32(1);
    r.vol_type = 1;
    r.name_len = cpu_to_be16(4);
    std::memcpy(r.name, "data", 4);
    // The checksum is arbitrary, since the dump prints it without verifying it.
    r.crc = cpu_to_be32(0x1234abcd);
    ubi_dump_vtbl_record(&r, 0);
    std::vector<std::string> l = lines_of(log.text());
    ASSERT_EQ(l.size(), 9u);
    EXPECT_EQ(l[7], "\tname            data");
    EXPECT_EQ(l[8], "\tcrc             0x1234abcd");
    log.clear();
    r.name_len = cpu_to_be16(5);  // the name is shorter than its length
    ubi_dump_vtbl_record(&r, 0);
    l = lines_of(log.text());
    ASSERT_EQ(l.size(), 9u);
    // The dump prints five single characters, and the fifth is the NUL behind "data". It is added
    // as a char because a string literal would end before it.
    EXPECT_EQ(l[7], std::string("\t1st 5 characters of name: data") + '\0');
    log.clear();
    ubi_mkvol_record req{};
    req.vol_id = -1;
    req.alignment = 4096;
    // This is 8589934592, too large for 32 bits, so it shows that the size is printed at full
    // width. The cast must come before the shift.
    req.bytes = s64(1) << 33;
    req.vol_type = 3;
    req.name_len = 20;
    // The name is longer than the 16 characters the dump shows, so "qrst" is cut off.
    std::memcpy(req.name, "abcdefghijklmnopqrst", 20);
    ubi_dump_mkvol_req(&req);
    EXPECT_EQ(lines_of(log.text()),
              (std::vector<std::string>{"Volume creation request dump:", "\tvol_id    -1", "\talignment 4096",
                                        "\tbytes     8589934592", "\tvol_type  3", "\tname_len  20",
                                        "\t1st 16 characters of name: abcdefghijklmnop"}));
    log.clear();
    ubi_attach_eb aeb{};
    aeb.ec = 3;
    aeb.pnum = 17;
    aeb.lnum = 2;
    aeb.sqnum = 99;
    ubi_dump_aeb(&aeb, 0);
    EXPECT_EQ(lines_of(log.text()),
              (std::vector<std::string>{"eraseblock attaching information dump:", "\tec       3", "\tpnum     17",
                                        "\tlnum     2", "\tscrub    0", "\tsqnum    99"}));
    log.clear();
    // With 1 as the second argument only the heading, ec and pnum are printed; lnum, scrub and
    // sqnum are left out.
    ubi_dump_aeb(&aeb, 1);
    EXPECT_EQ(lines_of(log.text()).size(), 3u);
    log.clear();
    ubi_attach_vol av{};
    av.vol_id = 4;
    av.highest_lnum = 8;
    av.vol_type = 3;
    ubi_dump_av(&av);
    l = lines_of(log.text());
    ASSERT_EQ(l.size(), 9u);
    EXPECT_EQ(l[0], "Volume attaching information dump:");
    EXPECT_EQ(l[1], "\tvol_id         4");
    EXPECT_EQ(l[2], "\thighest_lnum   8");
    EXPECT_EQ(l[8], "\tdata_pad       0");

    // Only the volume dump needs an attached device; the records above were filled by hand.
    f = flash::make_nand(32);
    f->load(read_file(fixture("nand.img")));
    ASSERT_EQ(f->attach(), 0);
    // The attach logs lines of its own, which would shift the indexes below.
    log.clear();
    ubi_dump_vol_info(f->vol(1));
    l = lines_of(log.text());
    ASSERT_EQ(l.size(), 15u);
    EXPECT_EQ(l[0], "Volume information dump:");
    EXPECT_EQ(l[1], "\tvol_id          1");
    EXPECT_EQ(l[7], "\tusable_leb_size " + std::to_string(LEB));
    // The static volume holds one full LEB and 5000 bytes in the next, and used_bytes counts the
    // data, not whole LEBs.
    EXPECT_EQ(l[9], "\tused_bytes      " + std::to_string(LEB + 5000));
    EXPECT_EQ(l[14], "\tname            static");
}

}  // namespace
