// The messages and assertion reactions, the error counters in
// /sys/fs/ubifs, and the debug switches in debugfs: global and per-mount
// switch files, the dump files and "ro_error".
#include <cstring>
#include <string>

#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/sched.h>

#include "dbg_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

class UbifsDbgFiles : public UbifsMounted {};

// An orphan node of 40 bytes with a good header and CRC.
std::vector<u8> good_node(ubifs_info* c)
{
    // The node takes 40 of the 64 bytes: a 24-byte common header, 8 for the commit number and 8
    // for one inode number.
    std::vector<u8> n(64, 0);
    auto orph = reinterpret_cast<ubifs_orph_node*>(n.data());
    orph->ch.node_type = UBIFS_ORPH_NODE;
    orph->cmt_no = cpu_to_le64(5);
    orph->inos[0] = cpu_to_le64(100);
    // Comes last because it fills in the header and computes the CRC over the finished contents; a
    // field changed later makes the node invalid.
    ubifs_prepare_node(c, n.data(), 40, 0);
    return n;
}

TEST_F(UbifsDbgFiles, MessagesNameDeviceVolumePidAndCaller)
{
    start("default.img");
    mount_rec m(desc);
    // Set by hand so that the "ubi3:7" in the expected texts does not depend on the image.
    m.c.vi.ubi_num = 3;
    m.c.vi.vol_id = 7;
    libtest::log_capture log;
    ubifs_msg(&m.c, "hello %d", 1);
    ubifs_warn(&m.c, "careful %s", "now");
    ubifs_err(&m.c, "broken %u", 9u);
    std::string pid = std::to_string(current->pid);
    EXPECT_NE(log.text().find("UBIFS (ubi3:7): hello 1\n"), std::string::npos) << log.text();
    // Warnings and errors also name the process and the calling function. TestBody is the method
    // googletest generates for a test's body, so these calls must stay directly in it.
    EXPECT_NE(log.text().find("UBIFS warning (ubi3:7 pid " + pid + "): TestBody: careful now\n"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("UBIFS error (ubi3:7 pid " + pid + "): TestBody: broken 9\n"), std::string::npos)
        << log.text();
}

// The counters start at 0 and each planted fault raises exactly its own.
TEST_F(UbifsDbgFiles, ErrorCountersInSysfs)
{
    start("default.img");
    ASSERT_EQ(mount_rw(MS_RDONLY), 0);
    const std::string dir = "/sys/fs/ubifs/ubi0_0/";
    for (const char* f : {"errors_magic", "errors_node", "errors_crc"})
        EXPECT_EQ(sys(dir + f), "0\n") << f;
    // The numbers are running totals, not increments, so the rows depend on their order: "type"
    // raises only the node counter, and the magic counter stays at 1 from the row before. Length
    // 36 is 4 short of the node's 40. Byte 35 lies in the inode number, which only the CRC
    // protects.
    const struct {
        const char* what;
        void (*damage)(u8*);
        unsigned magic, node, crc;
    } cases[] = {
        {"magic", [](u8* n) { n[1] ^= 0x40; }, 1, 0, 0},
        {"type", [](u8* n) { n[20] = 14; }, 1, 1, 0},
        {"length", [](u8* n) { put_unaligned_le32(36, n + 16); }, 1, 2, 0},
        {"crc", [](u8* n) { n[35] ^= 1; }, 1, 2, 1},
    };
    libtest::log_capture quiet;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        // A fresh node each round, so that it carries a single fault.
        std::vector<u8> n = good_node(c);
        // Passing first shows that the refusal below comes from the damage, and a good node must
        // not move the counters.
        ASSERT_EQ(ubifs_check_node(c, n.data(), 64, 9, 0, 1, 1), 0);
        t.damage(n.data());
        EXPECT_NE(ubifs_check_node(c, n.data(), 64, 9, 0, 1, 1), 0);
        EXPECT_EQ(sys(dir + "errors_magic"), std::to_string(t.magic) + "\n");
        EXPECT_EQ(sys(dir + "errors_node"), std::to_string(t.node) + "\n");
        EXPECT_EQ(sys(dir + "errors_crc"), std::to_string(t.crc) + "\n");
    }
    // -2 is -ENOENT: reading a name that does not exist is an error, not an empty value.
    EXPECT_EQ(sys(dir + "errors_crc_x"), "error -2");
    ASSERT_EQ(umount(), 0);
    EXPECT_EQ(sys(dir + "errors_crc"), "error -2") << "the directory goes with the mount";
}

// ubi10_12345 needs 11 characters: no directory, -EINVAL, and the message
// names it with the "ubifs" prefix.
TEST_F(UbifsDbgFiles, TooLongASysfsNameIsRefused)
{
    start("default.img");
    mount_rec m(desc);
    // The record comes with its own counters attached. Without them, the pointer shows whether
    // registering set up any; they are put back at the end.
    m.c.err_stats = nullptr;
    m.c.vi.ubi_num = 10;
    m.c.vi.vol_id = 12345;
    libtest::log_capture log;
    ASSERT_EQ(ubifs_sysfs_register(&m.c), -EINVAL);
    EXPECT_EQ(m.c.err_stats, nullptr);
    // Two line ends, since the message text has one of its own besides the one that is added to
    // each message.
    EXPECT_NE(log.text().find("cannot create sysfs entry for ubifs10_12345, error -22\n\n"), std::string::npos)
        << log.text();
    m.c.vi.vol_id = 1234;
    ASSERT_EQ(ubifs_sysfs_register(&m.c), -EINVAL) << "ubi10_1234 is ten characters";
    m.c.vi.ubi_num = 9;
    ASSERT_EQ(ubifs_sysfs_register(&m.c), 0) << "nine characters fit";
    EXPECT_EQ(sys("/sys/fs/ubifs/ubi9_1234/errors_node"), "0\n");
    ubifs_sysfs_unregister(&m.c);
    // Unregistering takes away the counters it had set up, so the pointer must not be left behind.
    EXPECT_EQ(m.c.err_stats, nullptr);
    m.c.err_stats = &m.stats;
}

TEST_F(UbifsDbgFiles, GlobalSwitches)
{
    start("default.img");
    ASSERT_EQ(mount_rw(MS_RDONLY), 0);
    // Pairs a file name with the predicate that the file has to control.
    struct knob {
        const char* name;
        bool (*active)(const ubifs_info*);
    } knobs[] = {
        {"chk_general", dbg_is_chk_gen}, {"chk_index", dbg_is_chk_index}, {"chk_orphans", dbg_is_chk_orph},
        {"chk_lprops", dbg_is_chk_lprops}, {"chk_fs", dbg_is_chk_fs},   {"tst_recovery", dbg_is_tst_rcvry},
    };
    // The rows run in order, each starting from the value the one before left. Only the first
    // character decides, yet the whole length is reported as written: "0zzzzzzzzzz" gives 11 and
    // switches off. "yes" and the empty text are refused and leave the 1 in place. The last row
    // ends at 0, which the check after the loop relies on.
    const struct {
        const char* text;
        ssize_t result;
        const char* after;
    } writes[] = {
        {"1", 1, "1\n"}, {"0\n", 2, "0\n"}, {"1\n", 2, "1\n"}, {"yes", -EINVAL, "1\n"},
        {"0", 1, "0\n"}, {"10", 2, "1\n"},  {"", -EINVAL, "1\n"}, {"0zzzzzzzzzz", 11, "0\n"},
    };
    for (const knob& k : knobs) {
        SCOPED_TRACE(k.name);
        std::string path = std::string("ubifs/") + k.name;
        EXPECT_EQ(dfs_read(path), "0\n");
        for (const auto& w : writes) {
            SCOPED_TRACE(w.text);
            EXPECT_EQ(dfs_write(path, w.text), w.result);
            EXPECT_EQ(dfs_read(path), w.after);
            // The mount's own switches are untouched here, so the predicate follows the global one
            // alone.
            EXPECT_EQ(k.active(c), std::string(w.after) == "1\n");
        }
        EXPECT_EQ(ubifs_dbg_switches, 0) << "every switch is off again";
    }
    // A read from the middle of the value gives the rest of it.
    file* f = debugfs_files::open("ubifs/chk_fs", O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    char buf[8];
    // The value is two bytes, a digit and a line end. From position 1 one byte is left, and the
    // next read, at position 2, returns 0 for the end.
    loff_t pos = 1;
    EXPECT_EQ(debugfs_files::read_open(f, buf, sizeof buf, &pos), 1);
    EXPECT_EQ(buf[0], '\n');
    EXPECT_EQ(debugfs_files::read_open(f, buf, sizeof buf, &pos), 0);
    // Closes at once instead of leaving the final release to task work.
    __fput_sync(f);
}

TEST_F(UbifsDbgFiles, MountFilesSwitchesDumpsAndRoError)
{
    start("default.img");
    // Writable, because the "ro_error" part below needs operations that succeed once the error is
    // cleared.
    ASSERT_EQ(mount_rw(), 0);
    const std::string dir = "ubifs/ubi0_0/";
    struct knob {
        const char* name;
        bool (*active)(const ubifs_info*);
    } knobs[] = {
        {"chk_general", dbg_is_chk_gen}, {"chk_index", dbg_is_chk_index}, {"chk_orphans", dbg_is_chk_orph},
        {"chk_lprops", dbg_is_chk_lprops}, {"chk_fs", dbg_is_chk_fs},   {"tst_recovery", dbg_is_tst_rcvry},
    };
    for (const knob& k : knobs) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(dfs_read(dir + k.name), "0\n");
        EXPECT_EQ(dfs_write(dir + k.name, "1\n"), 2);
        EXPECT_EQ(dfs_read(dir + k.name), "1\n");
        EXPECT_TRUE(k.active(c));
        // The predicate is true while the global switch is off, so it was the mount's own switch
        // that turned it on.
        EXPECT_EQ(ubifs_dbg_switches, 0) << "the global switch stays off";
        EXPECT_EQ(dfs_write(dir + k.name, "yes"), -EINVAL);
        EXPECT_TRUE(k.active(c));
        EXPECT_EQ(dfs_write(dir + k.name, "0"), 1);
        EXPECT_FALSE(k.active(c));
    }
    // The dump files are write-only and log what they name.
    const struct {
        const char* name;
        const char* logged;
    } dumps[] = {
        {"dump_lprops", "start dumping LEB properties"},
        {"dump_budg", "Budgeting predictions:"},
        {"dump_tnc", "start dumping TNC tree"},
    };
    for (const auto& d : dumps) {
        SCOPED_TRACE(d.name);
        ssize_t r = 0;
        dfs_read(dir + d.name, &r);
        // Either the open is refused because of the file's mode, or it is let through and the read
        // operation itself refuses.
        EXPECT_TRUE(r == -EACCES || r == -EINVAL) << r;
        libtest::log_capture log;
        // The contents do not matter; the write triggers the dump and reports its full length of
        // 15.
        EXPECT_EQ(dfs_write(dir + d.name, "anything at all"), 15);
        EXPECT_NE(log.text().find(d.logged), std::string::npos) << log.text();
        // A dump that kept this mutex would block the next index operation on the mount.
        EXPECT_FALSE(mutex_is_locked(&c->tnc_mutex));
    }
    // Calling the read operation of a dump file directly also refuses.
    {
        // Only the fields set here are filled in. The null buffer and position are never to be
        // reached, as the call must refuse first.
        file fake{};
        fake.private_data = c;
        fake.f_path.dentry = c->dbg->dfs_dump_lprops;
        EXPECT_EQ(dfs_file_read(&fake, nullptr, 4, nullptr), -EINVAL);
    }

    // "ro_error": an error made the mount read-only; "0" makes it writable.
    EXPECT_EQ(dfs_read(dir + "ro_error"), "0\n");
    {
        libtest::log_capture quiet;
        ubifs_ro_mode(c, -EIO);
    }
    EXPECT_EQ(dfs_read(dir + "ro_error"), "1\n");
    // Unmapping the last LEB serves as the probe for writability: refused while the error stands,
    // accepted after "0" is written.
    EXPECT_EQ(ubifs_leb_unmap(c, c->leb_cnt - 1), -EROFS);
    EXPECT_EQ(dfs_write(dir + "ro_error", "0\n"), 2);
    EXPECT_EQ(ubifs_leb_unmap(c, c->leb_cnt - 1), 0);
    // The file takes a 0 or a 1 as its first character, and nothing else.
    EXPECT_EQ(dfs_write(dir + "ro_error", "2"), -EINVAL);

    ASSERT_EQ(umount(), 0);
    ssize_t r = 0;
    dfs_read(dir + "chk_fs", &r);
    EXPECT_EQ(r, -ENOENT) << "the directory goes with the mount";
}

TEST_F(UbifsDbgFiles, AssertReportGoesOn)
{
    start("default.img");
    ASSERT_EQ(mount_rw(0, "assert=report"), 0);
    libtest::log_capture log;
    // False on purpose, as a mounted volume has LEBs. The message quotes the condition as written
    // in the source, so the expected text has to change along with it.
    ubifs_assert(c, c->leb_cnt == 0);
    EXPECT_NE(log.text().find("UBIFS assert failed: c->leb_cnt == 0, in tests/unit/fs/ubifs/debug_fs_test.cpp:"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("Call Trace:"), std::string::npos);
    // Reporting leaves the mount writable, and creating a file below proves it.
    EXPECT_FALSE(c->ro_error);
    file* f = filp_open((DBG_MNT + "/after-report").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    filp_close(f, nullptr);
}

TEST_F(UbifsDbgFiles, AssertReadOnlyRefusesTheNextWrite)
{
    start("default.img");
    ASSERT_EQ(mount_rw(0, "assert=read-only"), 0);
    EXPECT_STREQ(ubifs_assert_action_name(c), "read-only");
    libtest::log_capture log;
    ubifs_assert(c, c->leb_cnt == 0);
    EXPECT_NE(log.text().find("UBIFS assert failed: c->leb_cnt == 0"), std::string::npos);
    // -22 is -EINVAL, the error an assertion passes on when it switches the mount to read-only.
    EXPECT_NE(log.text().find("switched to read-only mode, error -22"), std::string::npos) << log.text();
    EXPECT_TRUE(c->ro_error);
    file* f = filp_open((DBG_MNT + "/after-ro").c_str(), O_CREAT | O_WRONLY, 0644);
    // Creating the file already needs a write, so the open itself fails and there is no file to
    // close.
    EXPECT_EQ(PTR_ERR(f), -EROFS);
    EXPECT_EQ(ubifs_leb_unmap(c, c->leb_cnt - 1), -EROFS);
}

using UbifsDbgFilesDeathTest = UbifsDbgFiles;

// The DeathTest ending makes googletest run this suite ahead of the ordinary ones.
TEST_F(UbifsDbgFilesDeathTest, AssertPanicOopses)
{
    start("default.img");
    mount_rec m(desc);
    // Set directly in the record, since no mount with an "assert=" option is made here.
    m.c.assert_action = ASSACT_PANIC;
    EXPECT_STREQ(ubifs_assert_action_name(&m.c), "panic");
    // The oops ends the task; the log goes to the console, not to the death
    // test's error stream.
    EXPECT_DEATH(ubifs_assert(&m.c, m.c.leb_cnt == 0), "");
}

}  // namespace
