// The record store and the console line formats: level and continuation
// prefixes, caller identity, the plain and extended formats and the
// console level.
#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/printk_ringbuffer.h>
#include <orvek/sched.h>

#include <cstring>
#include <string>

namespace orvek {
printk_ringbuffer* printk_rb();
}

namespace {

struct last_record {
    orvek::printk_info info;
    std::string text;
};

// Reads the record just below the next number, so it sees finalized records only; one still open
// for continuation needs newest_open().
last_record newest()
{
    orvek::printk_ringbuffer* rb = orvek::printk_rb();
    orvek::u64 next = orvek::prb_next_seq(rb);
    last_record out{};
    char buf[1024];
    orvek::printk_record r;
    orvek::prb_rec_init_rd(&r, &out.info, buf, sizeof buf);
    // On an empty log next is 0 and next - 1 would wrap to the largest number; the first condition
    // stops that read.
    EXPECT_TRUE(next > 0 && orvek::prb_read_valid(rb, next - 1, &r));
    out.text.assign(buf, out.info.text_len);
    return out;
}

// The newest record, also while it is still open for continuation.
last_record newest_open()
{
    printk(KERN_INFO "-\n");  // finalizes the one before
    orvek::printk_ringbuffer* rb = orvek::printk_rb();
    orvek::u64 next = orvek::prb_next_seq(rb);
    last_record out{};
    char buf[1024];
    orvek::printk_record r;
    orvek::prb_rec_init_rd(&r, &out.info, buf, sizeof buf);
    // The "-" record took the newest place, so the wanted one is two below the next number. Each
    // call thus adds a record to the log.
    EXPECT_TRUE(orvek::prb_read_valid(rb, next - 2, &r));
    out.text.assign(buf, out.info.text_len);
    return out;
}

TEST(PrintkStore, LevelPrefixBecomesMetadataAndNewlineFinalizes)
{
    // The result counts the stored text alone, without the two prefix bytes and the newline.
    EXPECT_EQ(printk(KERN_ERR "abc\n"), 3);
    last_record r = newest();
    EXPECT_EQ(r.text, "abc");
    EXPECT_EQ(r.info.level, 3);
    EXPECT_EQ(r.info.flags, orvek::REC_NEWLINE);
    EXPECT_EQ(r.info.facility, 0);
    EXPECT_EQ(r.info.caller_id, orvek::u32(orvek::current->pid));
}

TEST(PrintkStore, NoPrefixTakesTheDefaultMessageLevel)
{
    printk("plain\n");
    EXPECT_EQ(newest().info.level, 4);
}

TEST(PrintkStore, ContinuationAppendsToTheSameCallersOpenRecord)
{
    printk(KERN_NOTICE "abc");
    printk(KERN_CONT "def");
    printk(KERN_CONT "ghi\n");
    last_record r = newest();
    EXPECT_EQ(r.text, "abcdefghi");
    EXPECT_EQ(r.info.level, 5) << "the first part's level stays";
    EXPECT_TRUE(r.info.flags & orvek::REC_NEWLINE);
}

TEST(PrintkStore, LevelAndContinuationPrefixesTogether)
{
    printk(KERN_WARNING "start");
    // The record is still open and the caller is the same, so the text is appended and the level 3
    // given here has no effect.
    printk("\001" "3" "\001" "c" "more\n");
    last_record r = newest();
    EXPECT_EQ(r.text, "startmore");
    // The newline above closed the record. The text starts one of its own, takes level 3 from its
    // prefix and is marked as a continuation.
    printk("\001" "3" "\001" "c" "alone\n");
    r = newest();
    EXPECT_EQ(r.text, "alone") << "a finalized record is not extended";
    EXPECT_EQ(r.info.level, 3);
    EXPECT_TRUE(r.info.flags & orvek::REC_CONT);
}

TEST(PrintkStore, AnotherCallerStartsANewRecord)
{
    printk(KERN_INFO "task part");
    // Raising the count makes the code look like an interrupt handler, which gives it another
    // caller identity, with the top bit set in place of the task's pid. The continuation finds no
    // open record of its own and starts one at the default level 4. The count must be lowered
    // again by the same amount.
    orvek::preempt_count_add(orvek::HARDIRQ_OFFSET);
    printk(KERN_CONT "irq part\n");
    orvek::preempt_count_sub(orvek::HARDIRQ_OFFSET);
    last_record r = newest();
    EXPECT_EQ(r.text, "irq part");
    EXPECT_EQ(r.info.caller_id, 0x80000000u);
    EXPECT_EQ(r.info.level, 4);
}

TEST(PrintkStore, RecordWithoutNewlineStaysOpenUntilTheNextOne)
{
    printk(KERN_INFO "open");
    last_record r = newest_open();
    EXPECT_EQ(r.text, "open");
    EXPECT_EQ(r.info.flags, 0);
}

TEST(PrintkStore, ParsePrefixStopsAtTheFirstOtherPair)
{
    int level = orvek::LOGLEVEL_DEFAULT;
    orvek::u8 flags = 0;
    // An octal escape takes at most three digits, so "\0016" is the byte 1 followed by the
    // character 6. Two pairs are consumed, 4 bytes, and the pair with x is left as text.
    EXPECT_EQ(orvek::printk_parse_prefix("\0016\001c\001x", &level, &flags), 4);
    EXPECT_EQ(level, 6);
    EXPECT_EQ(flags, orvek::REC_CONT);
    // A lone start byte is no pair and is not skipped. Null outputs are accepted.
    EXPECT_EQ(orvek::printk_parse_prefix("\001", nullptr, nullptr), 0);
    level = 2;
    EXPECT_EQ(orvek::printk_parse_prefix("\0015", &level, nullptr), 2);
    EXPECT_EQ(level, 2) << "only a default level is replaced";
}

TEST(PrintkStore, SuppressedPrintkStoresNothing)
{
    orvek::u64 before = orvek::prb_next_seq(orvek::printk_rb());
    orvek::suppress_printk = 1;
    EXPECT_EQ(printk(KERN_ERR "dropped\n"), 0);
    // Must be cleared before anything else is logged, since printk drops every message while it is
    // set.
    orvek::suppress_printk = 0;
    EXPECT_EQ(orvek::prb_next_seq(orvek::printk_rb()), before);
}

orvek::printk_info info_of(int level, orvek::u64 ts, const char* text)
{
    orvek::printk_info info{};
    info.level = orvek::u8(level);
    info.ts_nsec = ts;
    info.text_len = orvek::u16(std::strlen(text));
    return info;
}

// Formats in place: the buffer holds the raw text on entry and the finished lines afterwards. size
// is the limit under test, so a text longer than it is copied only in part. The returned length
// leaves out the terminator, which is checked separately.
std::string plain(const orvek::printk_info& info, const char* text, bool syslog, bool time, size_t size = 2048)
{
    std::string buf(size, '\0');
    std::memcpy(buf.data(), text, std::min(size, std::strlen(text)));
    size_t len = orvek::record_print_text(&info, buf.data(), size, syslog, time);
    EXPECT_EQ(buf[len], '\0');
    return buf.substr(0, len);
}

TEST(ConsoleFormat, PlainLinesWithAndWithoutTimeAndPriority)
{
    auto info = info_of(6, 1500000000ull, "abc");
    // 1500000000 ns are 1.5 seconds; the seconds are padded to five places and followed by
    // microseconds.
    EXPECT_EQ(plain(info, "abc", false, true), "[    1.500000] abc\n");
    EXPECT_EQ(plain(info, "abc", true, true), "<6>[    1.500000] abc\n");
    EXPECT_EQ(plain(info, "abc", false, false), "abc\n");
    EXPECT_EQ(plain(info, "abc", true, false), "<6>abc\n");
}

TEST(ConsoleFormat, EveryLineGetsThePrefixAndATrailingNewlineGivesAnEmptyLine)
{
    auto info = info_of(3, 0, "a\nbc");
    EXPECT_EQ(plain(info, "a\nbc", true, false), "<3>a\n<3>bc\n");
    auto nl = info_of(3, 0, "x\n");
    EXPECT_EQ(plain(nl, "x\n", true, false), "<3>x\n<3>\n");
}

TEST(ConsoleFormat, LinesAreCutToTheBufferAndLaterLinesDropped)
{
    auto info = info_of(3, 0, "abcdef\nxyz");
    // The terminator counts towards the size: "<3>abc" and a newline are 7 characters, which fills
    // 8 bytes.
    EXPECT_EQ(plain(info, "abcdef\nxyz", true, false, 8), "<3>abc\n");
    // The first line takes 10 characters. Even an empty second line would bring that to 14 and
    // need a fifteenth byte for the terminator, so it is dropped.
    EXPECT_EQ(plain(info, "abcdef\nxyz", true, false, 14), "<3>abcdef\n");
    EXPECT_EQ(plain(info, "abcdef\nxyz", true, false, 5), "<3>\n") << "no byte of text fits";
    EXPECT_EQ(plain(info, "abcdef\nxyz", true, false, 4), "") << "not even the prefix and newline fit";
}

// A console that collects what it is given.
struct capture_console {
    // Shared by all instances, because the write callback is a static function and has no access
    // to the object around the console.
    static inline std::string text;
    static void write(orvek::console*, const char* s, unsigned n) { text.append(s, n); }
    orvek::console con{};
    explicit capture_console(short flags = 0)
    {
        std::strcpy(con.name, "cap");
        con.write = write;
        con.flags = flags;
        orvek::register_console(&con);
        // Clearing comes after registration, so whatever the console is sent while being
        // registered does not count as test output.
        text.clear();
    }
    // The console is a member, so it has to leave the list before its memory goes away.
    ~capture_console() { orvek::unregister_console(&con); }
};

TEST(ConsoleOutput, LevelsBelowTheConsoleLevelArePrintedWithTimeStamps)
{
    capture_console cap;
    int saved = console_loglevel;
    orvek::printk_time = true;
    for (int loglevel = 1; loglevel <= 8; ++loglevel) {
        console_loglevel = loglevel;
        for (int level = 0; level <= 7; ++level) {
            cap.text.clear();
            // The level digit varies, so the prefix is put together by hand instead of using a
            // KERN_ macro.
            char fmt[16] = {'\001', char('0' + level), 'l', 'v', '%', 'd', '\n', 0};
            printk(fmt, level);
            // The comparison is strict: level 7 messages appear only at console level 8, and at
            // console level 1 only level 0 is printed.
            std::string want = level < loglevel ? "lv" + std::to_string(level) + "\n" : "";
            if (!want.empty()) {
                // The time stamp adds 15 characters: the bracket, five places of seconds, the
                // point, six digits, and then "] ", which starts at index 13.
                ASSERT_EQ(cap.text.size(), want.size() + 15) << cap.text;
                EXPECT_EQ(cap.text[0], '[');
                EXPECT_EQ(cap.text.substr(13, 2), "] ");
                EXPECT_EQ(cap.text.substr(15), want);
            } else {
                EXPECT_EQ(cap.text, "") << "level " << level << " console level " << loglevel;
            }
        }
    }
    orvek::printk_time = false;
    console_loglevel = 7;
    cap.text.clear();
    printk(KERN_DEBUG "debug\n");
    printk(KERN_INFO "info\n");
    // At console level 7 an info message (6) passes and a debug message (7) does not. With
    // ignore_loglevel set the debug message is printed as well, and since the text is not cleared
    // in between, it follows the info line.
    EXPECT_EQ(cap.text, "info\n");
    orvek::ignore_loglevel = true;
    printk(KERN_DEBUG "debug\n");
    orvek::ignore_loglevel = false;
    EXPECT_EQ(cap.text, "info\ndebug\n");
    console_loglevel = saved;
}

TEST(ConsoleOutput, ExtendedConsolesGetHeaderAndEscapedText)
{
    capture_console cap(orvek::CON_EXTENDED);
    // Taken before the message is logged, this is the number its record will get, which the header
    // must show.
    orvek::u64 seq = orvek::prb_next_seq(orvek::printk_rb());
    printk(KERN_ERR "a\\b\tc\n");
    std::string want = "3," + std::to_string(seq) + ",";
    ASSERT_EQ(cap.text.rfind(want, 0), 0u) << cap.text;
    // The time stamp between number and flag varies, so only the part after it is searched for.
    // The backslash and the tab come out as \x5c and \x09, which keeps the record on one line.
    EXPECT_NE(cap.text.find(",-;a\\x5cb\\x09c\n"), std::string::npos) << cap.text;
}

TEST(ConsoleOutput, DeviceInformationFollowsInExtendedRecords)
{
    capture_console cap(orvek::CON_EXTENDED);
    orvek::device_log_dictionary dev{};
    std::strcpy(dev.subsystem, "net");
    std::strcpy(dev.device_text, "+eth0");
    // The format has no conversions, so the empty argument list is never read.
    va_list none{};
    orvek::vprintk_emit(0, 6, &dev, "linked", none);
    // Each device field is a line of its own after the text, set off by a leading blank. The text
    // has no newline, yet the record reaches the console at once.
    EXPECT_NE(cap.text.find(";linked\n SUBSYSTEM=net\n DEVICE=+eth0\n"), std::string::npos) << cap.text;
}

}  // namespace
