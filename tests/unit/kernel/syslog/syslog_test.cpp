// The log's readers outside the consoles: the syslog call with its shared
// position, partial reads, clearing and size queries; /dev/kmsg with its
// per-opener position, priority prefixes, write limit and lost records; and
// the dumpers with their iterator.
#include <gtest/gtest.h>

#include <orvek/capability.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/kmsg_dump.h>
#include <orvek/printk.h>
#include <orvek/printk_ringbuffer.h>
#include <orvek/slab.h>
#include <orvek/syslog.h>

#include <set>
#include <string>
#include <vector>

#include "internal.h"
#include "lib/test_support.h"
#include "lib/user_memory.h"
#include "support/own_process.h"

namespace {

// These are the capabilities the wrapped capable() grants. Tests shrink the set to drop rights,
// and SetUp fills it again before each test.
std::set<int> caps = {orvek::CAP_SYSLOG, orvek::CAP_SYS_ADMIN};

}  // namespace

// Link-time wrapper (see test.cmake) of orvek::capable(int).
extern "C" bool __wrap__ZN5orvek7capableEi(int cap) { return caps.count(cap) != 0; }

namespace {

using libtest::user_ptr;

// The handlers take user pointers, so buffers live in the simulated user space at this address.
// Reads and writes share the one buffer, and each call overwrites what the last one left.
constexpr unsigned long UBUF = 0x20000000;
constexpr unsigned long UBUF_SIZE = 16 * orvek::PAGE_SIZE;

class Syslog : public libtest::user_space {
protected:
    // The log and its settings are global and outlive a test, so the ones that tests change are
    // reset here. The base class comes first because map() works on the user space it sets up.
    void SetUp() override
    {
        user_space::SetUp();
        map(UBUF, UBUF_SIZE);
        caps = {orvek::CAP_SYSLOG, orvek::CAP_SYS_ADMIN};
        orvek::dmesg_restrict = 1;
        // Without time stamps a record's text is just prefix, message and newline, which the byte
        // counts in the tests depend on.
        orvek::printk_time = false;
        orvek::devkmsg_log = 0;
        // The first allocation brings the simulated RAM up, which logs.
        orvek::kfree(orvek::kmalloc(64, orvek::GFP_KERNEL));
        // Start every test with the syslog position and the clear mark at
        // the end of the log.
        ASSERT_EQ(orvek::do_syslog(orvek::SYSLOG_ACTION_CLEAR, nullptr, 0, 0), 0);
        // Clearing moves only the clear mark, so the syslog position is set by hand to the number
        // the next record will get.
        orvek::syslog_seq = orvek::prb_next_seq(orvek::printk_rb());
    }

    // The calls go in as an ordinary reader's, so they pass the capability and dmesg_restrict
    // checks that a call from /proc/kmsg mostly skips.
    static int syslog(int action, int len, unsigned long addr = UBUF)
    {
        return orvek::do_syslog(action, user_ptr<char>(addr), len, orvek::SYSLOG_FROM_READER);
    }
    // An error is recorded as a failure and then looks like an empty read, so the caller's
    // comparison still runs.
    std::string read(int action, int len)
    {
        int n = syslog(action, len);
        EXPECT_GE(n, 0);
        return n > 0 ? get(UBUF, size_t(n)) : std::string();
    }
};

TEST_F(Syslog, PartialReadsOfOneLine)
{
    // "<6>" + 26 bytes + newline: 30 bytes.
    printk(KERN_INFO "abcdefghijklmnopqrstuvwxyz\n");
    printk(KERN_INFO "next\n");
    // "<6>next\n" is 8 bytes. For an ordinary reader the unread size is counted in bytes, prefixes
    // included.
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_SIZE_UNREAD, 0), 30 + 8);
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ, 10), "<6>abcdefg");
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_SIZE_UNREAD, 0), 20 + 8) << "minus the part read";
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ, 10), "hijklmnopq");
    // The third read takes bytes 21 to 30 and finishes the record. The next read starts a new
    // record with its own prefix.
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ, 10), "rstuvwxyz\n");
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ, 10), "<6>next\n");
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_SIZE_UNREAD, 0), 0);
}

TEST_F(Syslog, WholeRecordsFillTheBufferThenStop)
{
    printk(KERN_INFO "one\n");
    printk(KERN_INFO "two\n");
    // Each record is 7 bytes, so two need 14 and the buffer has 12. A record is split only when it
    // is the first one and too long for the buffer, and the 5 bytes left over here stay unused.
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ, 12), "<6>one\n") << "the second does not fit whole";
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ, 100), "<6>two\n");
}

// The deprecated-capability notice is given once in a boot: the case has a
// process of its own.
TEST_F(Syslog, RestrictionTable)
{
    if (test_support::ran_in_own_process())
        return;
    struct {
        int restrict_;
        int action;
        bool allowed;
    } const cases[] = {
        {1, orvek::SYSLOG_ACTION_READ_ALL, false}, {1, orvek::SYSLOG_ACTION_SIZE_BUFFER, false},
        {1, orvek::SYSLOG_ACTION_CLEAR, false},    {0, orvek::SYSLOG_ACTION_READ_ALL, true},
        {0, orvek::SYSLOG_ACTION_SIZE_BUFFER, true}, {0, orvek::SYSLOG_ACTION_READ, false},
        {0, orvek::SYSLOG_ACTION_CLEAR, false},    {0, orvek::SYSLOG_ACTION_OPEN, false},
    };
    // This is the one unread record that the /proc/kmsg query below reports. That source is
    // answered in records, so the result is 1 and not the 13 bytes of "<6>something\n".
    printk(KERN_INFO "something\n");
    // With no capability at all, dmesg_restrict and the action alone decide. With the restriction
    // off, reading everything and asking for the buffer size are open to anyone, while consuming,
    // clearing and opening still need the right.
    caps = {};
    for (const auto& c : cases) {
        orvek::dmesg_restrict = c.restrict_;
        int r = syslog(c.action, 100);
        if (c.allowed)
            EXPECT_GE(r, 0) << c.action << " restrict " << c.restrict_;
        else
            EXPECT_EQ(r, -EPERM) << c.action << " restrict " << c.restrict_;
    }
    // /proc/kmsg checked its opener: only its open is checked again.
    EXPECT_EQ(orvek::do_syslog(orvek::SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, orvek::SYSLOG_FROM_PROC), 1);
    EXPECT_EQ(orvek::do_syslog(orvek::SYSLOG_ACTION_OPEN, nullptr, 0, orvek::SYSLOG_FROM_PROC), -EPERM);

    // CAP_SYS_ADMIN alone is accepted with a warning, once.
    orvek::dmesg_restrict = 1;
    caps = {orvek::CAP_SYS_ADMIN};
    // The capture has to start before the call that logs the notice.
    libtest::log_capture log;
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_SIZE_BUFFER, 0), int(orvek::log_buf_len));
    EXPECT_NE(log.text().find("Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated)."),
              std::string::npos)
        << log.text();
    // The captured text is emptied so that the search below can only find a second notice.
    log.clear();
    EXPECT_GE(syslog(orvek::SYSLOG_ACTION_SIZE_BUFFER, 0), 0);
    EXPECT_EQ(log.text().find("Attempt to access"), std::string::npos);
}

TEST_F(Syslog, ReadAndClearThenReadAllIsEmptyUntilNewMessages)
{
    printk(KERN_INFO "first\n");
    printk(KERN_WARNING "second\n");
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ_ALL, 4096), "<6>first\n<4>second\n");
    // The two records are 9 and 10 bytes and do not fit 12 together. The oldest is dropped and the
    // newest kept, where SYSLOG_ACTION_READ would start with the oldest.
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ_ALL, 12), "<4>second\n") << "the newest records that fit";
    // This returns the records first and moves the clear mark after them, so the next read of
    // everything is empty.
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ_CLEAR, 4096), "<6>first\n<4>second\n");
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ_ALL, 4096), "");
    printk(KERN_INFO "third\n");
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ_ALL, 4096), "<6>third\n");
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_CLEAR, 0), 0);
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ_ALL, 4096), "");
    EXPECT_EQ(read(orvek::SYSLOG_ACTION_READ, 4096), "<6>first\n<4>second\n<6>third\n")
        << "clearing does not move the syslog position";
}

TEST_F(Syslog, ArgumentsAndConsoleLevels)
{
    // The null buffer is refused even though the length is valid.
    EXPECT_EQ(orvek::do_syslog(orvek::SYSLOG_ACTION_READ, nullptr, 10, 0), -EINVAL);
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_READ, -1), -EINVAL);
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_READ, 0), 0);
    // 16 bytes from 0xbffffff8 end at 0xc0000008. The range crosses 0xc0000000, and the call fails
    // instead of copying the first part.
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_READ_ALL, 16, 0xbffffff8), -EFAULT);
    // 11 is no known action.
    EXPECT_EQ(syslog(11, 0), -EINVAL);
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_SIZE_BUFFER, 0), int(orvek::log_buf_len));

    int level = console_loglevel;
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_CONSOLE_OFF, 0), 0);
    EXPECT_EQ(console_loglevel, minimum_console_loglevel);
    // The second off must not save the level again, or the minimum would replace the saved one and
    // switching on would restore the wrong level.
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_CONSOLE_OFF, 0), 0);
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_CONSOLE_ON, 0), 0);
    EXPECT_EQ(console_loglevel, level) << "the level saved by the first off";
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_CONSOLE_LEVEL, 9), -EINVAL);
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_CONSOLE_LEVEL, 0), -EINVAL);
    EXPECT_EQ(syslog(orvek::SYSLOG_ACTION_CONSOLE_LEVEL, 5), 0);
    EXPECT_EQ(console_loglevel, 5);
    // SetUp does not reset the console level, so it goes back here.
    console_loglevel = level;
}

// Adds files opened on /dev/kmsg to the fixture. Each one has a reading position and a write limit
// of its own, so a test can hold several openers side by side.
class DevKmsg : public Syslog {
protected:
    void SetUp() override
    {
        Syslog::SetUp();
        // open() hands out pointers into this vector, and growing it would move the files and
        // leave those pointers dangling. A test may therefore open at most 8 files through it.
        files_.reserve(8);
    }
    void TearDown() override
    {
        // The state of an opener hangs from private_data, so a file without it has nothing to
        // release.
        for (orvek::file& f : files_)
            if (f.private_data)
                orvek::devkmsg_release(nullptr, &f);
        Syslog::TearDown();
    }
    // The default is non-blocking, so a read at the end of the log returns -EAGAIN instead of
    // waiting for a record that no one will write.
    orvek::file* open(unsigned flags = orvek::O_RDWR | orvek::O_NONBLOCK)
    {
        files_.emplace_back();
        orvek::file* f = &files_.back();
        f->f_flags = flags;
        EXPECT_EQ(orvek::devkmsg_open(nullptr, f), 0);
        return f;
    }
    ssize_t write(orvek::file* f, const std::string& text)
    {
        put(UBUF, text);
        return orvek::devkmsg_write(f, user_ptr<const char>(UBUF), text.size());
    }
    // The next record as the reader gets it, or the error.
    std::string read(orvek::file* f, size_t count = 8192)
    {
        // No file position is passed: the reader's place in the log is kept with the opener.
        ssize_t n = orvek::devkmsg_read(f, user_ptr<char>(UBUF), count, nullptr);
        if (n < 0)
            return "error " + std::to_string(n);
        return get(UBUF, size_t(n));
    }
    // "priority,seq,time,flag;text" without the sequence and time fields.
    static std::string shape(const std::string& rec)
    {
        size_t c1 = rec.find(','), semi = rec.find(';');
        // The search goes backwards from the semicolon to the comma before the flag.
        // "6,120,5000,-;text" gives "6" and ",-;text", joined as "6,-;text".
        size_t c3 = rec.rfind(',', semi);
        // An "error -11" has neither comma nor semicolon and comes back unchanged, so a failed
        // comparison shows the error itself.
        if (c1 == std::string::npos || semi == std::string::npos)
            return rec;
        return rec.substr(0, c1) + rec.substr(c3, std::string::npos);
    }
    std::vector<orvek::file> files_;
};

TEST_F(DevKmsg, WritesTakeTheirPriorityPrefix)
{
    orvek::file* f = open();
    // Whence 2 moves to the end of the log, so the reads below see only what this test writes.
    ASSERT_EQ(orvek::devkmsg_llseek(f, 0, 2), 0);
    // The result counts the whole input with its prefix. The priority is facility * 8 + level, so
    // 14 is 1 * 8 + 6.
    EXPECT_EQ(write(f, "<14>hello"), 9);
    EXPECT_EQ(write(f, "<3>x\n"), 5);
    EXPECT_EQ(write(f, "<abc\n"), 5);
    EXPECT_EQ(shape(read(f)), "14,-;hello\n") << "facility 1, level 6; completed by the next record";
    // 3 has facility 0, and user is facility 1, so the record shows 1 * 8 + 3 = 11.
    EXPECT_EQ(shape(read(f)), "11,-;x\n") << "facility 0 is replaced by user";
    // "<abc" holds no number, so it is not taken as a prefix. The text stays whole and gets the
    // default level with the user facility.
    EXPECT_EQ(shape(read(f)), std::to_string(8 + default_message_loglevel) + ",-;<abc\n");
    EXPECT_EQ(read(f), "error " + std::to_string(-EAGAIN));
    // The user buffer is far larger than 1025 bytes, so the refusal comes from the length and not
    // from the memory.
    EXPECT_EQ(orvek::devkmsg_write(f, user_ptr<const char>(UBUF), 1025), -EINVAL);
}

// The device's file operations: seek to the end, a write of one record and
// its read, as a file of the node gets them.
TEST_F(DevKmsg, TheFileOperationsReachTheRecords)
{
    orvek::file* f = open();
    orvek::loff_t pos = 0;
    ASSERT_EQ(orvek::kmsg_fops.llseek(f, 0, 2), 0);
    // The text is placed by hand because the write() helper would call devkmsg_write directly and
    // bypass the table. It is 22 bytes: 4 of prefix, 17 of text and the newline.
    put(UBUF, "<12>through the table\n");
    EXPECT_EQ(orvek::kmsg_fops.write(f, user_ptr<const char>(UBUF), 22, &pos), 22);
    ssize_t n = orvek::kmsg_fops.read(f, user_ptr<char>(UBUF), 8192, &pos);
    ASSERT_GT(n, 0);
    EXPECT_EQ(shape(get(UBUF, size_t(n))), "12,-;through the table\n");
    EXPECT_EQ(orvek::kmsg_fops.read(f, user_ptr<char>(UBUF), 8192, &pos), -EAGAIN);
}

TEST_F(DevKmsg, TenWritesInFiveSecondsThenTheRestIsCountedAtClose)
{
    orvek::file* f = open(orvek::O_WRONLY);
    // Sequence numbers grow by one per record, so the difference of two readings counts the
    // records logged in between.
    orvek::u64 before = orvek::prb_next_seq(orvek::printk_rb());
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(write(f, "line\n"), 5) << "accepted even when not logged";
    EXPECT_EQ(orvek::prb_next_seq(orvek::printk_rb()) - before, 10u);
    // The capture starts after the writes, so it holds what the release logs: 15 writes less 10
    // logged leave 5 suppressed.
    libtest::log_capture log;
    orvek::devkmsg_release(nullptr, f);
    EXPECT_NE(log.text().find(": 5 output lines suppressed due to ratelimiting"), std::string::npos) << log.text();

    orvek::devkmsg_log = orvek::DEVKMSG_LOG_MASK_ON;
    orvek::file* g = open(orvek::O_WRONLY);
    before = orvek::prb_next_seq(orvek::printk_rb());
    for (int i = 0; i < 15; ++i)
        write(g, "line\n");
    EXPECT_EQ(orvek::prb_next_seq(orvek::printk_rb()) - before, 15u) << "mode on: no limit";
    // The file opened before the change stays usable. Its writes report success and log nothing,
    // while a new open is refused outright.
    orvek::devkmsg_log = orvek::DEVKMSG_LOG_MASK_OFF;
    before = orvek::prb_next_seq(orvek::printk_rb());
    EXPECT_EQ(write(g, "line\n"), 5);
    EXPECT_EQ(orvek::prb_next_seq(orvek::printk_rb()), before) << "mode off: ignored";
    orvek::file h{};
    EXPECT_EQ(orvek::devkmsg_open(nullptr, &h), -EPERM);
    orvek::devkmsg_log = 0;
}

TEST_F(DevKmsg, TwoReadersEachGetEveryRecord)
{
    orvek::file* a = open();
    orvek::file* b = open();
    orvek::devkmsg_llseek(a, 0, 2);
    orvek::devkmsg_llseek(b, 0, 2);
    printk(KERN_INFO "r1\n");
    printk(KERN_INFO "r2\n");
    // The readers take turns unevenly, a, b, b, a, so a position shared between them would give
    // one of them the wrong record.
    EXPECT_EQ(shape(read(a)), "6,-;r1\n");
    EXPECT_EQ(shape(read(b)), "6,-;r1\n");
    EXPECT_EQ(shape(read(b)), "6,-;r2\n");
    EXPECT_EQ(shape(read(a)), "6,-;r2\n");
    printk(KERN_INFO "r3\n");
    EXPECT_EQ(read(a, 3), "error " + std::to_string(-EINVAL)) << "too small: the record is skipped";
    // The short read moved past the record despite its error, so nothing is left for this reader,
    // while the other one still gets it.
    EXPECT_EQ(read(a), "error " + std::to_string(-EAGAIN));
    EXPECT_EQ(shape(read(b)), "6,-;r3\n");
    // An offset other than 0 and a move relative to the current position are both refused, each
    // with its own error.
    EXPECT_EQ(orvek::devkmsg_llseek(a, 1, 0), -ESPIPE);
    EXPECT_EQ(orvek::devkmsg_llseek(a, 0, 1), -EINVAL);
}

TEST_F(DevKmsg, SeekToTheClearMark)
{
    printk(KERN_INFO "before clear\n");
    ASSERT_EQ(syslog(orvek::SYSLOG_ACTION_CLEAR, 0), 0);
    printk(KERN_INFO "after clear\n");
    orvek::file* f = open();
    // Whence 3 moves to the clear mark, so the record logged before the clear is passed over
    // although it is still in the buffer.
    ASSERT_EQ(orvek::devkmsg_llseek(f, 0, 3), 0);
    EXPECT_EQ(shape(read(f)), "6,-;after clear\n");
}

TEST_F(DevKmsg, AReaderOverwrittenGetsEpipeOnceThenTheOldestRecord)
{
    orvek::file* f = open();
    orvek::devkmsg_llseek(f, 0, 2);
    printk(KERN_INFO "will be lost\n");
    // The next sequence number less one is that of the record just logged, the one the reader is
    // waiting at.
    orvek::u64 mine = orvek::prb_next_seq(orvek::printk_rb()) - 1;
    std::string filler(200, 'f');
    // The log is filled until its oldest remaining record is newer than the reader's. The
    // condition asks the buffer itself, so the test does not depend on its size.
    while (orvek::prb_first_valid_seq(orvek::printk_rb()) <= mine)
        printk(KERN_INFO "%s\n", filler.c_str());
    EXPECT_EQ(read(f), "error " + std::to_string(-EPIPE));
    std::string next = read(f);
    // The error moved the reader on to the oldest record left. Everything older than the filler is
    // gone, so the text after the semicolon starts with it.
    EXPECT_EQ(next.substr(next.find(';') + 1, 5), "fffff");
    orvek::printk_info info;
    ASSERT_TRUE(orvek::prb_read_valid_info(orvek::printk_rb(), orvek::prb_first_valid_seq(orvek::printk_rb()), &info,
                                           nullptr));
}

struct recorded {
    std::vector<orvek::kmsg_dump_reason> reasons;
};

// The callback is a plain function without room for a test's own data, so it records the reasons
// here. Tests empty the list before they count.
std::vector<orvek::kmsg_dump_reason> dump_calls;

void record_dump(orvek::kmsg_dumper*, orvek::kmsg_dump_reason reason) { dump_calls.push_back(reason); }

TEST_F(Syslog, DumpersAndTheirReasons)
{
    orvek::kmsg_dumper d{};
    EXPECT_EQ(orvek::kmsg_dump_register(&d), -EINVAL) << "no callback";
    d.dump = record_dump;
    ASSERT_EQ(orvek::kmsg_dump_register(&d), 0);
    EXPECT_EQ(orvek::kmsg_dump_register(&d), -EBUSY);
    dump_calls.clear();
    orvek::kmsg_dump(orvek::KMSG_DUMP_OOPS);
    orvek::kmsg_dump(orvek::KMSG_DUMP_PANIC);
    orvek::kmsg_dump(orvek::KMSG_DUMP_SHUTDOWN);
    // With max_reason left at 0 the dumper is called for an oops and a panic, but not for a
    // shutdown.
    EXPECT_EQ(dump_calls, (std::vector<orvek::kmsg_dump_reason>{orvek::KMSG_DUMP_OOPS, orvek::KMSG_DUMP_PANIC}));
    // The flag lets the shutdown through to a dumper that sets no limit of its own. It is global
    // and is put back right after the call.
    orvek::always_kmsg_dump = true;
    orvek::kmsg_dump(orvek::KMSG_DUMP_SHUTDOWN);
    orvek::always_kmsg_dump = false;
    EXPECT_EQ(dump_calls.back(), orvek::KMSG_DUMP_SHUTDOWN);
    // A limit set by the dumper itself is strict: an oops ranks beyond a panic and no longer
    // reaches it.
    d.max_reason = orvek::KMSG_DUMP_PANIC;
    dump_calls.clear();
    orvek::kmsg_dump(orvek::KMSG_DUMP_OOPS);
    EXPECT_TRUE(dump_calls.empty());
    // The dumper is a local variable, so it must be off the list before the test returns. A second
    // removal finds nothing and reports -EINVAL.
    EXPECT_EQ(orvek::kmsg_dump_unregister(&d), 0);
    EXPECT_EQ(orvek::kmsg_dump_unregister(&d), -EINVAL);
    orvek::kmsg_dump(orvek::KMSG_DUMP_PANIC);
    EXPECT_TRUE(dump_calls.empty());
    EXPECT_STREQ(orvek::kmsg_dump_reason_str(orvek::KMSG_DUMP_EMERG), "Emergency");
    EXPECT_STREQ(orvek::kmsg_dump_reason_str(orvek::KMSG_DUMP_MAX), "Unknown");
}

TEST_F(Syslog, DumpBlocksAreDisjointAndGoFromNewestToOldest)
{
    for (int i = 0; i < 40; ++i)
        printk(KERN_INFO "dump line %d\n", i);
    orvek::kmsg_dump_iter iter;
    // The iterator has no initial value of its own, so it must be rewound before its first use,
    // and again below before the second walk.
    orvek::kmsg_dump_rewind(&iter);
    std::string lines;
    char line[256];
    size_t len;
    while (orvek::kmsg_dump_get_line(&iter, true, line, sizeof line, &len))
        lines.append(line, len);
    // The line walk goes from oldest to newest. It starts at the clear mark, which SetUp moved to
    // just before these records.
    EXPECT_EQ(lines.substr(0, 15), "<6>dump line 0\n");

    orvek::kmsg_dump_rewind(&iter);
    std::vector<std::string> blocks;
    // A line is 15 or 16 bytes with its prefix, so 100 bytes hold only a few and the walk needs
    // many blocks.
    char buf[100];
    while (orvek::kmsg_dump_get_buffer(&iter, true, buf, sizeof buf, &len)) {
        ASSERT_GT(len, 0u);
        ASSERT_LT(len, sizeof buf);
        blocks.emplace_back(buf, len);
        // Each block holds at least one of the 40 lines, so reaching 100 blocks means the iterator
        // is not advancing. The check ends the loop then.
        ASSERT_LT(blocks.size(), 100u);
    }
    std::string joined;
    // Blocks come newest first, but the lines inside a block are in log order. Joining the blocks
    // backwards gives the whole log once, and an overlap or a gap would make it differ from the
    // line walk.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        EXPECT_EQ(it->back(), '\n') << "whole records only";
        joined += *it;
    }
    EXPECT_EQ(joined, lines);
    EXPECT_EQ(blocks.front().substr(blocks.front().size() - 16), "<6>dump line 39\n");
    // At the end the call returns false and also sets the length to 0, so the size of the last
    // block does not linger.
    EXPECT_FALSE(orvek::kmsg_dump_get_buffer(&iter, true, buf, sizeof buf, &len));
    EXPECT_EQ(len, 0u);
}

}  // namespace

namespace {

TEST_F(DevKmsg, OpeningForReadingNeedsTheSyslogRight)
{
    caps = {};
    // The file is built by hand because the open() helper expects success. Files made this way are
    // not in files_, so the test has to release them itself.
    orvek::file r{};
    r.f_flags = orvek::O_RDONLY;
    EXPECT_EQ(orvek::devkmsg_open(nullptr, &r), -EPERM);
    orvek::file w{};
    w.f_flags = orvek::O_WRONLY;
    EXPECT_EQ(orvek::devkmsg_open(nullptr, &w), 0) << "a writer reads nothing";
    orvek::devkmsg_release(nullptr, &w);
    // With the restriction off, reading needs no capability, and the same file that was refused
    // above now opens.
    orvek::dmesg_restrict = 0;
    EXPECT_EQ(orvek::devkmsg_open(nullptr, &r), 0);
    orvek::devkmsg_release(nullptr, &r);
}

TEST_F(DevKmsg, PollSaysReadableAndReportsLostRecords)
{
    orvek::file* f = open();
    orvek::devkmsg_llseek(f, 0, 2);
    // Nothing has been logged since the seek to the end, so no event is reported.
    EXPECT_EQ(orvek::devkmsg_poll(f, nullptr), 0u);
    printk(KERN_INFO "poll me\n");
    EXPECT_EQ(orvek::devkmsg_poll(f, nullptr), orvek::EPOLLIN | orvek::EPOLLRDNORM);
    orvek::u64 mine = orvek::prb_next_seq(orvek::printk_rb()) - 1;
    std::string filler(200, 'p');
    while (orvek::prb_first_valid_seq(orvek::printk_rb()) <= mine)
        printk(KERN_INFO "%s\n", filler.c_str());
    // Once the reader's record has been overwritten, poll still reports readable and adds the bits
    // 0x8 and 0x2. They are absent in the check above, where the record was still there.
    EXPECT_EQ(orvek::devkmsg_poll(f, nullptr), orvek::EPOLLIN | orvek::EPOLLRDNORM | 0x8u | 0x2u);
}

}  // namespace
