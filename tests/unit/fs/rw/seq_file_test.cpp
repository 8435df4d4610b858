// Sequential files: the read engine over records of any size, reads of any
// length, repositioning, the output helpers' texts and overflow rule, and
// the one-record and private-block wrappers.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <orvek/list.h>
#include <orvek/seq_file.h>

#include "rw_support.h"

namespace {

using namespace orvek;

// A producer over a table of records, counting its callbacks.
struct producer {
    // p_start and p_next hand out pointers to these strings, so the vector must not be changed
    // while a walk is under way.
    std::vector<std::string> records;
    int starts = 0, shows = 0, stops = 0;
    int skip_all = 0;      // show drops every record
    int fail_at = -1;      // show of this index fails with -EIO
    bool stuck_next = false;  // next does not move the index
};

// private_ must point at a producer before any callback runs; SetUp sees to that for files opened
// with producer_ops.
producer* of(seq_file* m) { return static_cast<producer*>(m->private_); }

// The position is an index into records, and the address of the string serves as the cursor that
// show and next receive. An index at or past the end gives null, which ends the walk; an empty
// table does so at once.
void* p_start(seq_file* m, loff_t* pos)
{
    producer* p = of(m);
    p->starts++;
    return size_t(*pos) < p->records.size() ? &p->records[size_t(*pos)] : nullptr;
}

// The following record is worked out from *pos, not from the cursor. With stuck_next the right
// record is still returned but *pos stays behind, so the engine has to advance its index itself or
// it would repeat a record.
void* p_next(seq_file* m, void*, loff_t* pos)
{
    producer* p = of(m);
    loff_t at = *pos + 1;
    if (!p->stuck_next)
        *pos = at;
    return size_t(at) < p->records.size() ? &p->records[size_t(at)] : nullptr;
}

void p_stop(seq_file* m, void*) { of(m)->stops++; }

// The failing record is recognised by its address, and the check comes before the write, so a
// failed show leaves no text of its own behind.
int p_show(seq_file* m, void* v)
{
    producer* p = of(m);
    p->shows++;
    auto* rec = static_cast<std::string*>(v);
    if (p->fail_at >= 0 && rec == &p->records[size_t(p->fail_at)])
        return -EIO;
    // The result is ignored on purpose: an overflow is recorded in m, where the engine finds it
    // and shows the record again with a larger buffer.
    seq_write(m, rec->data(), rec->size());
    return p->skip_all ? SEQ_SKIP : 0;
}

const seq_operations producer_ops = {.start = p_start, .stop = p_stop, .next = p_next, .show = p_show};

class SeqFile : public rwtest::RwFiles {
protected:
    file f{};
    producer prod;

    // The order matters. FMODE_PWRITE is set before seq_open so that a test can see it being
    // cleared, and private_ can only be set afterwards because seq_open is what creates the
    // seq_file that m() returns.
    void SetUp() override
    {
        RwFiles::SetUp();
        f.f_mode = FMODE_READ | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
        ASSERT_EQ(seq_open(&f, &producer_ops), 0);
        m()->private_ = &prod;
    }
    // A null private_data means the test has already closed the file. A test that releases it
    // itself must therefore clear the pointer, or it would be released twice here.
    void TearDown() override
    {
        if (f.private_data)
            seq_release(nullptr, &f);
        RwFiles::TearDown();
    }
    seq_file* m() { return static_cast<seq_file*>(f.private_data); }

    // One read of up to n bytes into a kernel buffer at the file position.
    ssize_t read_some(size_t n, std::string* out)
    {
        std::string buf(n, '\0');
        kvec v = {.iov_base = buf.data(), .iov_len = n};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &v, 1, n);
        kiocb k;
        init_sync_kiocb(&k, &f);
        // The position goes into the request and is copied back after the call, so successive
        // calls continue where the last one ended. On an error or at the end, out is left as it
        // was.
        k.ki_pos = f.f_pos;
        ssize_t r = seq_read_iter(&k, &it);
        f.f_pos = k.ki_pos;
        if (r > 0)
            out->append(buf, 0, size_t(r));
        return r;
    }
    // Reads to the end in pieces of the sizes chunk() gives.
    template <typename Chunk>
    std::string read_all(Chunk chunk)
    {
        std::string out;
        // The cap turns a stream that never ends into a failed comparison instead of a hang. It
        // must exceed the number of reads needed: 40 records of at most 9000 bytes, read one byte
        // at a time, take up to 360000.
        for (int guard = 0; guard < 1000000; guard++) {
            ssize_t r = read_some(chunk(), &out);
            EXPECT_GE(r, 0);
            if (r <= 0)
                break;
        }
        return out;
    }
    std::string whole() const
    {
        std::string s;
        for (auto& r : prod.records)
            s += r;
        return s;
    }
};

TEST_F(SeqFile, AZeroByteReadCallsNothing)
{
    prod.records = {"abc"};
    std::string out;
    EXPECT_EQ(read_some(0, &out), 0);
    EXPECT_EQ(prod.starts, 0);
    EXPECT_EQ(m()->buf, nullptr) << "no buffer before the first real read";
}

TEST_F(SeqFile, ARecordLargerThanAPageGrowsTheBuffer)
{
    prod.records = {std::string(6000, 'r'), "tail\n"};
    std::string out;
    // Both records fit the request, so one call returns 6000 + 5 bytes. The first record does not
    // fit in 4096 bytes but does in 8192, and the tail then fits beside it.
    EXPECT_EQ(read_some(10000, &out), 6005);
    EXPECT_EQ(out, whole());
    EXPECT_EQ(m()->size, 8192u) << "doubled once";
    EXPECT_EQ(prod.starts, 2) << "the overflowing record is started again";
    EXPECT_EQ(prod.starts, prod.stops) << "every start has its stop";
}

TEST_F(SeqFile, SmallReadsDrainTheKeptBufferWithoutShowingAgain)
{
    prod.records = {std::string(100, 'x')};
    std::string out;
    EXPECT_EQ(read_some(10, &out), 10);
    // The first read renders all 100 bytes and hands out 10. The nine reads below take the other
    // 90 from the buffer, so the count must not move until the text is used up.
    const int shows = prod.shows;
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(read_some(10, &out), 10);
    EXPECT_EQ(prod.shows, shows);
    EXPECT_EQ(read_some(10, &out), 0);
    EXPECT_EQ(out, whole());
}

TEST_F(SeqFile, ReadsOfAnySizeGiveTheSameTextAsOneRead)
{
    // Records of random lengths, many of them straddling the 4096-byte
    // buffer edges and some larger than a page.
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> len(1, 9000);
    for (int i = 0; i < 40; i++) {
        std::string r(size_t(len(rng)), char('a' + i % 26));
        r.back() = '\n';
        prod.records.push_back(r);
    }
    const std::string text = whole();
    EXPECT_EQ(read_all([] { return size_t(1) << 20; }), text);
    // Setting the position back by hand, without seq_lseek, makes the next read find a mismatch
    // with the stream and walk again from the first record.
    f.f_pos = 0;
    EXPECT_EQ(read_all([] { return size_t(1); }), text) << "one byte at a time";
    std::uniform_int_distribution<size_t> piece(1, 10000);
    f.f_pos = 0;
    EXPECT_EQ(read_all([&] { return piece(rng); }), text) << "random pieces";
}

TEST_F(SeqFile, SeekingRepositionsAndReReads)
{
    prod.records = {"alpha\n", "beta\n", "gamma\n"};
    std::string out;
    EXPECT_EQ(read_some(100, &out), 17);
    // Into the middle of the second record: its remainder comes first.
    EXPECT_EQ(seq_lseek(&f, 8, SEEK_SET), 8);
    out.clear();
    EXPECT_EQ(read_some(3, &out), 3);
    EXPECT_EQ(out, "ta\n");
    EXPECT_EQ(seq_lseek(&f, -3, SEEK_CUR), 8);
    out.clear();
    EXPECT_EQ(read_some(100, &out), 9);
    EXPECT_EQ(out, "ta\ngamma\n");
    // Seeking to where the stream already is costs no callback.
    const int starts = prod.starts;
    EXPECT_EQ(seq_lseek(&f, 17, SEEK_SET), 17);
    EXPECT_EQ(prod.starts, starts);
    EXPECT_EQ(seq_lseek(&f, 0, SEEK_END), -EINVAL);
    EXPECT_EQ(seq_lseek(&f, -1, SEEK_SET), -EINVAL);
    EXPECT_EQ(seq_lseek(&f, 100, SEEK_SET), 100) << "past the end is allowed";
    out.clear();
    EXPECT_EQ(read_some(10, &out), 0);
    // A read at position 0 after the end starts over.
    f.f_pos = 0;
    EXPECT_EQ(read_some(100, &out), 17);
    EXPECT_EQ(out, whole());
}

TEST_F(SeqFile, DroppedRecordsEndTheStream)
{
    prod.records = {"a", "b", "c"};
    prod.skip_all = 1;
    std::string out;
    EXPECT_EQ(read_some(100, &out), 0);
    // p_show writes its text before returning SEQ_SKIP, so the empty result shows that bytes
    // already in the buffer are taken back, and the three calls show that a skip does not stop the
    // walk.
    EXPECT_EQ(prod.shows, 3);
}

TEST_F(SeqFile, AShowErrorIsReturnedOnlyWhenNothingWasCopied)
{
    prod.records = {"one\n", "two\n", "three\n"};
    prod.fail_at = 1;
    std::string out;
    // The second record fails while "one\n" is waiting, so the text is delivered and the error
    // held back. The next read starts at the failing record with nothing in hand and reports -EIO,
    // without moving past it; the last read then gives 4 + 6 bytes.
    EXPECT_EQ(read_some(100, &out), 4) << "the bytes before the error";
    EXPECT_EQ(read_some(100, &out), -EIO);
    prod.fail_at = -1;
    EXPECT_EQ(read_some(100, &out), 10) << "the walk resumes where it stopped";
    EXPECT_EQ(out, whole());
}

TEST_F(SeqFile, ANextThatDoesNotMoveStillAdvances)
{
    prod.records = {"x\n", "y\n", "z\n"};
    prod.stuck_next = true;
    std::string out;
    EXPECT_EQ(read_some(100, &out), 6);
    EXPECT_EQ(out, whole());
    // One step per record, although p_next never moved the position.
    EXPECT_EQ(m()->index, 3);
}

TEST_F(SeqFile, ReadThroughUserMemoryFaultsWithoutLosingText)
{
    prod.records = {"user text\n"};
    loff_t pos = 0;
    // The failed copy leaves pos at 0, and the second read at the same position still gets the
    // full 10 bytes.
    EXPECT_EQ(seq_read(&f, reinterpret_cast<char __user*>(HOLE), 10, &pos), -EFAULT);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(seq_read(&f, reinterpret_cast<char __user*>(UMEM), 100, &pos), 10);
    EXPECT_EQ(get(UMEM, 10), "user text\n");
    EXPECT_FALSE(f.f_mode & FMODE_PWRITE) << "sequential files are not written at a position";
}

TEST_F(SeqFile, PathsAreEscapedAndPathsOutsideTheRootAreSkipped)
{
    ASSERT_EQ(mkdir("/in root"), 0);
    ASSERT_EQ(mkdir("/in root/sub"), 0);
    ASSERT_EQ(mkdir("/elsewhere"), 0);
    path root = lookup("/in root");
    path inside = lookup("/in root/sub");
    path outside = lookup("/elsewhere");
    char big[128];
    // The path helpers need only a buffer, a size and a count, so a seq_file on the stack will do
    // without opening a file. Setting count to 0 discards the previous output.
    seq_file s{};
    s.buf = big;
    s.size = sizeof big;
    // The space becomes the four bytes \040, which makes 3 + 4 + 4 + 4 = 15. seq_path returns that
    // length, whereas seq_path_root returns 0 on success.
    EXPECT_EQ(seq_path(&s, &inside, " "), 15);
    EXPECT_EQ(std::string(big, s.count), "/in\\040root/sub");
    s.count = 0;
    EXPECT_EQ(seq_path_root(&s, &inside, &root, " "), 0);
    EXPECT_EQ(std::string(big, s.count), "/sub");
    s.count = 0;
    EXPECT_EQ(seq_path_root(&s, &outside, &root, " "), SEQ_SKIP);
    EXPECT_EQ(s.count, 0u) << "nothing written";
    s.count = 0;
    EXPECT_EQ(seq_dentry(&s, inside.dentry, " "), 15);
    // Eight bytes cannot hold the 15 needed, so the call returns -1 and marks the buffer as
    // overflowed.
    s.size = 8;
    s.count = 0;
    EXPECT_EQ(seq_path(&s, &inside, " "), -1);
    EXPECT_TRUE(seq_has_overflowed(&s));
    // Each path obtained from lookup is given back once.
    path_put(&root);
    path_put(&inside);
    path_put(&outside);
}

// ---- Output helpers -------------------------------------------------------------------

class SeqPrint : public ::testing::Test {
protected:
    char buf[64];
    seq_file m{};
    void SetUp() override { reset(sizeof buf); }
    // size is the room the helpers are told about and may be smaller than buf, but must never
    // exceed its 64 bytes.
    void reset(size_t size)
    {
        std::memset(buf, 0, sizeof buf);
        m.buf = buf;
        m.size = size;
        m.count = 0;
    }
    std::string text() const { return std::string(buf, m.count); }
};

TEST_F(SeqPrint, AStringThatFillsTheRoomExactlyOverflows)
{
    // A count equal to size is the overflow mark, so at most size - 1 bytes are usable: 7 of 8
    // here. The printf case below reaches the same limit with 5 + 3 bytes.
    reset(8);
    seq_puts(&m, "1234567");
    EXPECT_EQ(text(), "1234567");
    reset(8);
    seq_puts(&m, "12345678");
    EXPECT_TRUE(seq_has_overflowed(&m));
    reset(8);
    EXPECT_EQ(seq_write(&m, "abcdefgh", 8), -1);
    EXPECT_TRUE(seq_has_overflowed(&m));
    reset(8);
    seq_printf(&m, "%d-%s", 42, "ab");
    EXPECT_EQ(text(), "42-ab");
    seq_printf(&m, "%s", "xyz");
    EXPECT_TRUE(seq_has_overflowed(&m)) << "a format that would fill the room";
    // seq_putc may take the last byte, which then reads as overflow.
    reset(2);
    seq_putc(&m, 'a');
    seq_putc(&m, 'b');
    EXPECT_TRUE(seq_has_overflowed(&m));
    seq_putc(&m, 'c');
    EXPECT_EQ(m.count, 2u);
}

TEST_F(SeqPrint, NumbersInDecimalAndHex)
{
    struct row {
        void (*put)(seq_file*);
        const char* expected;
    };
    // The hex width is a minimum filled with zeros, so 2 does not shorten twelve digits, and the
    // decimal width is filled with spaces. A null or empty delimiter writes nothing. The lowest
    // value is spelled as a subtraction because its magnitude does not fit in a long long literal.
    const row rows[] = {
        {[](seq_file* s) { seq_put_hex_ll(s, nullptr, 0, 0); }, "0"},
        {[](seq_file* s) { seq_put_hex_ll(s, " ", 0x1f, 4); }, " 001f"},
        {[](seq_file* s) { seq_put_hex_ll(s, "::", 0xdeadbeefcafeull, 2); }, "::deadbeefcafe"},
        {[](seq_file* s) { seq_put_decimal_ull(s, " ", 18446744073709551615ull); }, " 18446744073709551615"},
        {[](seq_file* s) { seq_put_decimal_ull_width(s, "", 42, 5); }, "   42"},
        {[](seq_file* s) { seq_put_decimal_ll(s, " ", -7); }, " -7"},
        {[](seq_file* s) { seq_put_decimal_ll(s, nullptr, -9223372036854775807ll - 1); }, "-9223372036854775808"},
        {[](seq_file* s) { seq_put_decimal_ll(s, "x", 1234); }, "x1234"},
    };
    for (const row& r : rows) {
        reset(sizeof buf);
        r.put(&m);
        EXPECT_EQ(text(), r.expected);
    }
    reset(4);
    seq_put_hex_ll(&m, nullptr, 0x12345, 0);
    EXPECT_TRUE(seq_has_overflowed(&m));
}

TEST_F(SeqPrint, PaddingToAColumn)
{
    seq_puts(&m, "ab");
    // pad_until is an absolute count, not a number of spaces: from 2 to 8 gives six spaces, and
    // then the closing character.
    m.pad_until = m.count + 6;
    seq_pad(&m, '|');
    EXPECT_EQ(text(), "ab      |");
    reset(8);
    m.pad_until = 9;
    seq_pad(&m, 'x');
    EXPECT_TRUE(seq_has_overflowed(&m));
}

TEST_F(SeqPrint, EscapesAreOctal)
{
    // Each character in the last argument becomes a backslash and three octal digits. The
    // backslash has to be in the set, or a literal one in the text could be mistaken for the start
    // of an escape.
    seq_escape(&m, "a b\tc\\d\n", " \t\n\\");
    EXPECT_EQ(text(), "a\\040b\\011c\\134d\\012");
    reset(6);
    seq_escape(&m, "  ", " ");
    EXPECT_TRUE(seq_has_overflowed(&m)) << "eight bytes of escapes in six";
}

TEST_F(SeqPrint, HexDumpRows)
{
    char data[20];
    for (int i = 0; i < 20; i++)
        data[i] = char(0x30 + i);
    // The two rows take 60 + 24 bytes, more than the fixture's 64, so the output is pointed at a
    // larger buffer for the rest of the test.
    char big[256] = {};
    m.buf = big;
    m.size = sizeof big;
    seq_hex_dump(&m, "p ", 2, 20, 1, data, sizeof data, false);
    EXPECT_EQ(std::string(big, m.count),
              "p 00000000: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f\n"
              "p 00000010: 40 41 42 43\n")
        << "a row size of 20 is taken as 16";
    m.count = 0;
    // The third argument selects the row prefix: 2 above printed offsets, 0 prints none. Bytes 30
    // 31 32 33 read as one four-byte number give 33323130 on a little-endian host.
    seq_hex_dump(&m, "", 0, 32, 4, data, 8, false);
    EXPECT_EQ(std::string(big, m.count), "33323130 37363534\n") << "groups read in the host's order";
    // A buffer too small stops at the first row that does not fit.
    m.size = 30;
    m.count = 0;
    seq_hex_dump(&m, "", 0, 16, 1, data, sizeof data, false);
    EXPECT_TRUE(seq_has_overflowed(&m));
}

TEST(SeqMangle, EscapesInPlaceOrFailsWhenTheyWouldOverrun)
{
    char b[32] = {};
    // The path is built at the end of the room; the output moves to the start.
    std::strcpy(b + 10, "/a b/c");
    // The result points just past the last byte written, so the length is end - b.
    char* end = mangle_path(b, b + 10, " ");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(b, size_t(end - b)), "/a\\040b/c");
    char tight[8] = {};
    std::strcpy(tight + 1, "a b");
    // After 'a' the output stands at 1 and an escape would carry it to 5, but the source has only
    // been read up to 3, so unread text would be overwritten.
    EXPECT_EQ(mangle_path(tight, tight + 1, " "), nullptr) << "no room for the escape";
}

// ---- Wrappers -------------------------------------------------------------------------

int show_report(seq_file* m, void* v)
{
    EXPECT_EQ(v, SEQ_START_TOKEN);
    seq_printf(m, "report of %s\n", static_cast<const char*>(m->private_));
    return 0;
}

class SeqSingle : public SeqFile {};

TEST_F(SeqSingle, OneRecordFiles)
{
    // SetUp has already opened f with the producer, so that stream is closed and the pointer
    // cleared before another kind is opened on the same file.
    seq_release(nullptr, &f);
    f.private_data = nullptr;
    static char name[] = "single";
    ASSERT_EQ(single_open(&f, show_report, name), 0);
    std::string out;
    EXPECT_EQ(read_some(100, &out), 17);
    EXPECT_EQ(out, "report of single\n");
    EXPECT_EQ(read_some(100, &out), 0);
    EXPECT_EQ(seq_lseek(&f, 10, SEEK_SET), 10);
    out.clear();
    EXPECT_EQ(read_some(100, &out), 7);
    EXPECT_EQ(out, "single\n");
    EXPECT_EQ(single_release(nullptr, &f), 0);

    // With the buffer made up front at the given size.
    f.private_data = nullptr;
    // The earlier reads left the position at 17, the end of the text; without this the new stream
    // would have nothing to return.
    f.f_pos = 0;
    ASSERT_EQ(single_open_size(&f, show_report, name, 20000), 0);
    EXPECT_EQ(m()->size, 20000u);
    out.clear();
    EXPECT_EQ(read_some(100, &out), 17);
    EXPECT_EQ(single_release(nullptr, &f), 0);
    f.private_data = nullptr;
    EXPECT_EQ(single_open_size(&f, show_report, name, 0x7ffff001), -ENOMEM);
    // A failed open leaves no stream behind, so TearDown has nothing to release.
    EXPECT_EQ(f.private_data, nullptr);
}

TEST_F(SeqSingle, PrivateBlocksAreZeroedAndFreed)
{
    seq_release(nullptr, &f);
    f.private_data = nullptr;
    // The zeroed block takes the place of the producer in private_. The callbacks would misread it
    // as one, so this test opens and releases but never reads.
    void* block = __seq_open_private(&f, &producer_ops, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(m()->private_, block);
    EXPECT_EQ(std::string(static_cast<char*>(block), 64), std::string(64, '\0'));
    EXPECT_EQ(seq_release_private(nullptr, &f), 0);
    f.private_data = nullptr;
    // The variant without underscores returns a status instead of the block.
    EXPECT_EQ(seq_open_private(&f, &producer_ops, 8), 0);
    EXPECT_EQ(seq_release_private(nullptr, &f), 0);
    f.private_data = nullptr;
}

// ---- List helpers -------------------------------------------------------------------

struct item {
    list_head link;
    int v;
};

TEST(SeqLists, StartHeadAndNextWalkEveryEntryOnce)
{
    list_head head;
    INIT_LIST_HEAD(&head);
    item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    for (item& it : items)
        list_add_tail(&it.link, &head);
    EXPECT_EQ(seq_list_start(&head, 0), &items[0].link);
    EXPECT_EQ(seq_list_start(&head, 2), &items[2].link);
    EXPECT_EQ(seq_list_start(&head, 3), nullptr);
    // With the head variant, position 0 is the list head itself, so every entry moves up by one.
    EXPECT_EQ(seq_list_start_head(&head, 0), &head) << "the header position";
    EXPECT_EQ(seq_list_start_head(&head, 1), &items[0].link);
    loff_t pos = 0;
    std::vector<int> seen;
    // seq_list_next advances pos even on the step that returns null, which is why three entries
    // leave it at 3.
    for (list_head* lh = seq_list_start(&head, pos); lh; lh = seq_list_next(lh, &head, &pos))
        seen.push_back(container_of(lh, item, link)->v);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(pos, 3);

    hlist_head hh = {nullptr};
    hlist_node nodes[2];
    // Adding at the head reverses the order, so nodes[1] goes in first to make the list run
    // nodes[0], nodes[1].
    hlist_add_head(&nodes[1], &hh);
    hlist_add_head(&nodes[0], &hh);
    EXPECT_EQ(seq_hlist_start_head(&hh, 0), SEQ_START_TOKEN);
    pos = 0;
    EXPECT_EQ(seq_hlist_next(SEQ_START_TOKEN, &hh, &pos), &nodes[0]);
    EXPECT_EQ(seq_hlist_next(&nodes[1], &hh, &pos), nullptr);
    EXPECT_EQ(pos, 2);
    int cpu = -1;
    // There is no header slot here, so position 1 is the second node. The search sets cpu to the
    // id where it found the entry, and position 2 lies past both nodes.
    EXPECT_EQ(seq_hlist_start_percpu(&hh, &cpu, 1), &nodes[1]);
    EXPECT_EQ(cpu, 0);
    EXPECT_EQ(seq_hlist_start_percpu(&hh, &cpu, 2), nullptr);
    EXPECT_EQ(cpu, 1) << "the number of CPU ids at the end";
}

}  // namespace
