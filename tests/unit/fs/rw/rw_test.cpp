// read, write, their positional and vectored forms and seeking, through the
// system-call table on files whose data operations are the test's own.
#include <climits>

#include <orvek/percpu-rwsem.h>
#include <orvek/sched/signal.h>

#include "rw_support.h"

namespace {

using namespace orvek;
using namespace rwtest;

// Drives reads, writes, seeks and copies on files whose bytes sit in a map keyed by inode, so a
// test can compare the stored text, f_pos and the return value directly. Most calls go through
// sc() with a system-call number, while the seek helpers, rw_verify_area, vfs_write and the kernel
// read and write calls take the file itself. iter_fops moves whole iterators; plain_fops moves at
// most 16 bytes a call and records the length and position it was given, which makes clamping and
// short segments visible. User memory starts at UMEM and faults from HOLE on.
class ReadWrite : public RwFiles {};

TEST_F(ReadWrite, ErrorsOfTheDataCallsComeFromTheirChecksInOrder)
{
    const int rdonly = make_fd("/ro", O_RDONLY, &iter_fops, "hello");
    const int wronly = make_fd("/wo", O_WRONLY, &iter_fops);
    // Readable by mode but without a read slot.
    static const file_operations write_only_ops = {.write_iter = mem_write_iter};
    // make_file sets FMODE_CAN_READ only when there is a read slot. O_RDWR still gives FMODE_READ,
    // so the read gets past the -EBADF check and ends in -EINVAL.
    const int noread = make_fd("/nr", O_RDWR, &write_only_ops);
    // A pipe-like file: no seeking, no positional calls.
    const int pipe = make_fd("/pipe", O_RDWR, &iter_fops, "data");
    // Run after make_fd, because it changes the mode bits of an open file; the inode argument may
    // be null as only the file matters here.
    nonseekable_open(nullptr, file_at(pipe));
    int err = 0;
    file* opath = open("/ro", O_PATH, &err);
    ASSERT_NE(opath, nullptr);
    // Installed through the fixture so that TearDown closes it with the others.
    const int path_fd = install(opath);

    const unsigned long buf = UMEM;
    struct row {
        const char* what;
        unsigned long nr;
        unsigned long a0, a1, a2, a3, a4, a5;
        long expected;
    };
    // Descriptor 77 is far above the few opened here. The two buffers past the limit end at
    // 0xc0001000 and 0xc0000010. pread64 takes its position as a register pair, high word in a4
    // and low word in a5 with a3 as padding, so the row's two words make -16.
    const row rows[] = {
        {"read of a closed descriptor", NR_read, 77, buf, 4, 0, 0, 0, -EBADF},
        {"read of a write-only file", NR_read, unsigned(wronly), buf, 4, 0, 0, 0, -EBADF},
        {"write of a read-only file", NR_write, unsigned(rdonly), buf, 4, 0, 0, 0, -EBADF},
        {"read without a read slot", NR_read, unsigned(noread), buf, 4, 0, 0, 0, -EINVAL},
        {"read of an O_PATH file", NR_read, unsigned(path_fd), buf, 4, 0, 0, 0, -EBADF},
        {"count with the top bit set", NR_read, unsigned(rdonly), buf, 0x80000000ul, 0, 0, 0, -EINVAL},
        {"buffer past the user limit", NR_read, unsigned(rdonly), 0xbffff000ul, 0x2000, 0, 0, 0, -EFAULT},
        {"write buffer past the limit", NR_write, unsigned(wronly), 0xbffffff0ul, 0x20, 0, 0, 0, -EFAULT},
        {"pread at a negative position", NR_pread64, unsigned(rdonly), buf, 4, 0, 0xffffffff, 0xfffffff0, -EINVAL},
        {"pread on a pipe", NR_pread64, unsigned(pipe), buf, 4, 0, 0, 0, -ESPIPE},
        {"pwrite on a pipe", NR_pwrite64, unsigned(pipe), buf, 4, 0, 0, 0, -ESPIPE},
        {"pread of a closed descriptor", NR_pread64, 77, buf, 4, 0, 0, 0, -EBADF},
        {"lseek on a pipe", NR_lseek, unsigned(pipe), 0, 0, 0, 0, 0, -ESPIPE},
        {"lseek with whence 5", NR_lseek, unsigned(rdonly), 0, 5, 0, 0, 0, -EINVAL},
        {"lseek of a closed descriptor", NR_lseek, 77, 0, 0, 0, 0, 0, -EBADF},
    };
    for (const row& r : rows)
        EXPECT_EQ(sc(r.nr, r.a0, r.a1, r.a2, r.a3, r.a4, r.a5), r.expected) << r.what;
    EXPECT_EQ(file_at(rdonly)->f_pos, 0) << "no failed call moved the position";
    // The pipe still reads and writes without a position.
    EXPECT_EQ(sc(NR_read, unsigned(pipe), buf, 4), 4);
    EXPECT_EQ(get(buf, 4), "data");
}

TEST_F(ReadWrite, OneCallMovesAtMostMaxRwCountBytes)
{
    const int fd = make_fd("/big", O_RDWR, &plain_fops, "x");
    memdata& d = data_of(file_at(fd));
    // The range is checked first: the buffer plus count stays below the limit.
    EXPECT_EQ(sc(NR_read, unsigned(fd), UMEM, 0x7fffffff), 1);
    // The count is cut to whole pages below 2 GiB: 0x7fffffff becomes 0x7ffff000. The slot sees
    // that length although the file has a single byte to give.
    EXPECT_EQ(d.last_len, 0x7ffff000u);
    // 0x7ffffff0 is cut to the same length. The slot then takes 16 bytes, so only the start of the
    // buffer has to be mapped.
    EXPECT_EQ(sc(NR_write, unsigned(fd), UMEM, 0x7ffffff0), long(PLAIN_MAX));
    EXPECT_EQ(d.last_len, 0x7ffff000u);
}

TEST_F(ReadWrite, ReadAndWriteAdvanceThePositionAndPositionalCallsLeaveIt)
{
    const int fd = make_fd("/f", O_RDWR, &iter_fops, "0123456789");
    file* f = file_at(fd);
    EXPECT_EQ(sc(NR_read, unsigned(fd), UMEM, 4), 4);
    EXPECT_EQ(get(UMEM, 4), "0123");
    EXPECT_EQ(f->f_pos, 4);
    // Position 7 is the low word in the last argument; the argument before it is the high word.
    EXPECT_EQ(sc(NR_pread64, unsigned(fd), UMEM, 3, 0, 0, 7), 3);
    EXPECT_EQ(get(UMEM, 3), "789");
    EXPECT_EQ(f->f_pos, 4) << "pread keeps the file position";
    put(UMEM, "ab");
    EXPECT_EQ(sc(NR_write, unsigned(fd), UMEM, 2), 2);
    EXPECT_EQ(f->f_pos, 6);
    EXPECT_EQ(sc(NR_pwrite64, unsigned(fd), UMEM, 2, 0, 0, 12), 2);
    EXPECT_EQ(f->f_pos, 6);
    // The write put "ab" at 4 and 5. The pwrite at 12 left bytes 10 and 11 as zeros, so the string
    // needs its explicit length of 14.
    EXPECT_EQ(data_of(f).bytes, std::string("0123ab6789\0\0ab", 14));
    // From position 6 of 14 bytes, 8 are left.
    EXPECT_EQ(sc(NR_read, unsigned(fd), UMEM, 100), 8);
    EXPECT_EQ(sc(NR_read, unsigned(fd), UMEM, 100), 0) << "end of file";
    EXPECT_EQ(f->f_pos, 14);
}

TEST_F(ReadWrite, AStreamSeesNoPositionAndKeepsItsOwn)
{
    const int fd = make_fd("/s", O_RDWR, &plain_fops, "stream");
    file* f = file_at(fd);
    f->f_mode |= FMODE_STREAM;
    f->f_pos = 3;
    // With FMODE_STREAM the slot gets a null position, and mem_read then starts at 0. That is why
    // all of "stream" arrives although f_pos is 3.
    EXPECT_EQ(sc(NR_read, unsigned(fd), UMEM, 6), 6);
    EXPECT_TRUE(data_of(f).saw_null_pos);
    EXPECT_EQ(get(UMEM, 6), "stream");
    EXPECT_EQ(f->f_pos, 3);
}

// Whether the superblock's write level was held during the last write.
bool write_level_held;
ssize_t level_write(file* f, const char __user*, size_t len, loff_t*)
{
    // Sampled from inside the write slot, the only moment at which the level is of interest.
    // Freeze levels count from 1 and the semaphore array from 0, hence the - 1.
    write_level_held = percpu_is_read_locked(&file_inode(f)->i_sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
    return ssize_t(len);
}

// A write holds the superblock's write level (so that a freeze waits for
// it) on a regular file only, whatever the other type bits, with or without
// a position.
TEST_F(ReadWrite, OnlyWritesOfRegularFilesHoldTheWriteLevel)
{
    static const file_operations level_fops = {.llseek = default_llseek, .write = level_write};
    struct row {
        umode_t type;
        bool stream;
        bool held;
    };
    // type replaces the inode's type bits, stream chooses a call without a position, held is what
    // level_write should see. Both regular-file rows expect the level, with and without a
    // position.
    const row rows[] = {
        {S_IFREG, false, true},  {S_IFREG, true, true},   {S_IFCHR, false, false}, {S_IFIFO, true, false},
        {S_IFSOCK, true, false}, {S_IFBLK, false, false}, {S_IFLNK, false, false}, {S_IFDIR, false, false},
    };
    int n = 0;
    for (const row& r : rows) {
        // A new file for each row, since FMODE_STREAM stays set on the file once given.
        const int fd = make_fd("/lv" + std::to_string(n++), O_WRONLY, &level_fops);
        file* f = file_at(fd);
        inode* ino = file_inode(f);
        const umode_t saved = ino->i_mode;
        // Only the type bits change; the permission bits and the tmpfs inode behind them stay.
        ino->i_mode = umode_t((saved & ~S_IFMT) | r.type);
        if (r.stream)
            f->f_mode |= FMODE_STREAM;
        // Preset to the wrong answer, so a write that does not reach level_write cannot pass.
        write_level_held = !r.held;
        EXPECT_EQ(sc(NR_write, unsigned(fd), UMEM, 3), 3) << std::oct << r.type;
        EXPECT_EQ(write_level_held, r.held) << std::oct << r.type << " stream " << r.stream;
        // The real type must be back before TearDown closes the file and tmpfs handles the inode
        // again.
        ino->i_mode = saved;
    }
}

TEST_F(ReadWrite, AppendWritesGoToTheEndWhateverThePosition)
{
    const int fd = make_fd("/log", O_RDWR | O_APPEND, &iter_fops, "first\n");
    put(UMEM, "second\n");
    // generic_write_checks, called from mem_write_iter, moves an append to i_size. make_file set
    // that to 6 from the initial text, so the 7 bytes land at 6 and not at 0.
    EXPECT_EQ(sc(NR_pwrite64, unsigned(fd), UMEM, 7, 0, 0, 0), 7);
    EXPECT_EQ(data_of(file_at(fd)).bytes, "first\nsecond\n");
    EXPECT_EQ(sc(NR_write, unsigned(fd), UMEM, 3), 3);
    EXPECT_EQ(data_of(file_at(fd)).bytes, "first\nsecond\nsec");
    // The position was still 0 after the pwrite; the plain write starts at the end, 13, and leaves
    // it at 13 + 3 = 16.
    EXPECT_EQ(file_at(fd)->f_pos, 16);
}

TEST_F(ReadWrite, TheFileSizeLimitShortensOrRefusesAWrite)
{
    const int fd = make_fd("/lim", O_RDWR | O_LARGEFILE, &iter_fops);
    file* f = file_at(fd);
    u32 saved = current->signal->rlimits[RLIMIT_FSIZE_INDEX][0];
    // Index 0 is the soft limit, here 100 bytes. The old value is needed again below, where writes
    // go close to 2 GiB.
    current->signal->rlimits[RLIMIT_FSIZE_INDEX][0] = 100;
    put(UMEM, std::string(64, 'z'));
    // Called below the system-call layer with a handler installed: the
    // signal stays pending to be looked at instead of ending the test.
    k_sigaction& act = current->sighand->actions[25 - 1];
    const k_sigaction saved_act = act;
    // Any address other than the default action will do, as the handler is not run.
    act.handler = UMEM;
    loff_t pos = 90;
    // From 90 only 100 - 90 = 10 of the 20 bytes fit. A shortened write raises no signal; only one
    // that starts at the limit does.
    EXPECT_EQ(vfs_write(f, reinterpret_cast<const char __user*>(UMEM), 20, &pos), 10) << "cut at the limit";
    EXPECT_FALSE(sigismember(&current->pending.signal, 25));
    pos = 100;
    EXPECT_EQ(vfs_write(f, reinterpret_cast<const char __user*>(UMEM), 1, &pos), -EFBIG);
    EXPECT_TRUE(sigismember(&current->pending.signal, 25)) << "SIGXFSZ raised";
    current->signal->rlimits[RLIMIT_FSIZE_INDEX][0] = saved;
    // The pending signal must go before the old action returns, or it could be delivered with that
    // action and end the test.
    flush_signals(current);
    act = saved_act;

    // Without O_LARGEFILE the file stays below 2 GiB.
    const int small = make_fd("/small", O_RDWR, &iter_fops);
    EXPECT_EQ(sc(NR_pwrite64, unsigned(small), UMEM, 1, 0, 0, 0x7fffffff), -EFBIG);
    // The largest size is 0x7fffffff, so from 0x7ffffffe one byte of the four fits, while a write
    // starting at 0x7fffffff has no room.
    EXPECT_EQ(sc(NR_pwrite64, unsigned(small), UMEM, 4, 0, 0, 0x7ffffffe), 1);
    // mem_write_iter only moves the size this far out, so no gigabytes are stored.
    EXPECT_EQ(sc(NR_pwrite64, unsigned(fd), UMEM, 1, 0, 0, 0x7fffffff), 1) << "O_LARGEFILE lifts it";
}

TEST_F(ReadWrite, RangeChecksOfSignedAndUnsignedOffsets)
{
    // Not installed at a descriptor, so the test owns the reference and gives it back with fput at
    // the end.
    file* f = make_file("/r", O_RDWR, &iter_fops);
    ASSERT_NE(f, nullptr);
    struct row {
        loff_t pos;
        size_t count;
        bool unsigned_offsets;
        int expected;
    };
    // Signed: LLONG_MAX - 10 plus 10 just fits, plus 11 does not. Unsigned: -10 stands for 2^64 -
    // 10, so 9 more reach 2^64 - 1 and 10 more wrap to 0, which is -EOVERFLOW.
    const row rows[] = {
        {0, 10, false, 0},
        {-1, 1, false, -EINVAL},
        {LLONG_MAX - 10, 10, false, 0},
        {LLONG_MAX - 10, 11, false, -EINVAL},
        {LLONG_MAX - 10, 11, true, 0},
        {-10, 9, true, 0},
        {-10, 10, true, -EOVERFLOW},
    };
    for (const row& r : rows) {
        // Set or cleared for every row, so the order of the rows does not matter.
        f->f_mode = r.unsigned_offsets ? f->f_mode | FMODE_UNSIGNED_OFFSET : f->f_mode & ~FMODE_UNSIGNED_OFFSET;
        EXPECT_EQ(rw_verify_area(MAY_READ, f, &r.pos, r.count), r.expected) << r.pos << " + " << r.count;
    }
    EXPECT_EQ(rw_verify_area(MAY_READ, f, nullptr, size_t(-1)), -EINVAL) << "negative count";
    EXPECT_EQ(rw_verify_area(MAY_READ, f, nullptr, 100), 0) << "no position to check";
    fput(f);
}

// ---- Vectored calls ---------------------------------------------------------------

TEST_F(ReadWrite, ReadvScattersAndWritevGathers)
{
    const int fd = make_fd("/v", O_RDWR, &iter_fops, "abcdefghij");
    const unsigned long vec = UMEM + 0x3000;
    // The empty middle segment must be passed over, not taken as the end: 3 + 0 + 5 = 8 bytes.
    put_vec(vec, {{UMEM, 3}, {UMEM + 0x100, 0}, {UMEM + 0x200, 5}});
    EXPECT_EQ(sc(NR_readv, unsigned(fd), vec, 3), 8);
    EXPECT_EQ(get(UMEM, 3), "abc");
    EXPECT_EQ(get(UMEM + 0x200, 5), "defgh");
    EXPECT_EQ(file_at(fd)->f_pos, 8);
    put(UMEM, "XY");
    put(UMEM + 0x200, "Z");
    put_vec(vec, {{UMEM, 2}, {UMEM + 0x200, 1}});
    // The position is 1, low word first, so "XYZ" replaces "bcd".
    EXPECT_EQ(sc(NR_pwritev, unsigned(fd), vec, 2, 1, 0), 3);
    EXPECT_EQ(data_of(file_at(fd)).bytes, "aXYZefghij");
    // The limit is 1024 segments. The count is refused whatever the vector holds.
    EXPECT_EQ(sc(NR_readv, unsigned(fd), vec, 1025), -EINVAL) << "more segments than the limit";
    EXPECT_EQ(sc(NR_readv, unsigned(fd), HOLE, 2), -EFAULT) << "the vector itself unreadable";
}

TEST_F(ReadWrite, AVectorThatRunsIntoAHoleTransfersWhatCameBefore)
{
    const int fd = make_fd("/h", O_RDWR, &iter_fops);
    const unsigned long vec = UMEM + 0x3000;
    put(UMEM, "0123456789");
    put_vec(vec, {{UMEM, 10}, {HOLE - 4, 8}, {UMEM, 10}});
    // Four bytes of the second segment are mapped.
    EXPECT_EQ(sc(NR_writev, unsigned(fd), vec, 3), 14);
    EXPECT_EQ(data_of(file_at(fd)).bytes.size(), 14u);
    put_vec(vec, {{HOLE, 8}});
    // copy_from_iter moves nothing, and mem_write_iter turns that into -EFAULT.
    EXPECT_EQ(sc(NR_writev, unsigned(fd), vec, 1), -EFAULT) << "nothing moved";
}

TEST_F(ReadWrite, VectorsOverThePlainSlotsStopAtTheFirstShortSegment)
{
    const std::string text(40, 'q');
    const int fd = make_fd("/p", O_RDWR, &plain_fops, text);
    const unsigned long vec = UMEM + 0x3000;
    // The plain read moves at most 16 bytes: the second segment comes up short.
    put_vec(vec, {{UMEM, 8}, {UMEM + 0x100, 20}, {UMEM + 0x200, 8}});
    // The first segment is filled with 8 bytes; the second asks for 20 and gets 16, which ends the
    // loop.
    EXPECT_EQ(sc(NR_readv, unsigned(fd), vec, 3), 8 + 16);
    EXPECT_EQ(data_of(file_at(fd)).calls, 2) << "the third segment is not tried";
    EXPECT_EQ(file_at(fd)->f_pos, 24);
    // A fault in a later segment reports the bytes done so far.
    put_vec(vec, {{UMEM, 8}, {HOLE, 8}});
    // The first segment has already been written, so its 8 bytes are the result and the fault of
    // the second is not reported.
    EXPECT_EQ(sc(NR_writev, unsigned(fd), vec, 2), 8);
    put_vec(vec, {{HOLE, 8}});
    EXPECT_EQ(sc(NR_writev, unsigned(fd), vec, 1), -EFAULT);
    // Only RWF_HIPRI goes through the segment loop.
    put_vec(vec, {{UMEM, 8}});
    EXPECT_EQ(sc(NR_preadv2, unsigned(fd), vec, 1, 0, 0, RWF_HIPRI), 8);
    EXPECT_EQ(sc(NR_preadv2, unsigned(fd), vec, 1, 0, 0, RWF_DSYNC), -EOPNOTSUPP);
}

TEST_F(ReadWrite, PerCallFlagsOfPreadv2AndPwritev2)
{
    const int fd = make_fd("/fl", O_RDWR, &iter_fops, "0123456789");
    const unsigned long vec = UMEM + 0x3000;
    put_vec(vec, {{UMEM, 4}});
    EXPECT_EQ(sc(NR_preadv2, unsigned(fd), vec, 1, 0, 0, 0x20), -EOPNOTSUPP) << "unknown flag";
    EXPECT_EQ(sc(NR_preadv2, unsigned(fd), vec, 1, 0, 0, RWF_NOWAIT), -EOPNOTSUPP) << "no FMODE_NOWAIT";
    // The flag alone is not enough: the file has to declare that it can avoid blocking. The same
    // call then works.
    file_at(fd)->f_mode |= FMODE_NOWAIT;
    EXPECT_EQ(sc(NR_preadv2, unsigned(fd), vec, 1, 2, 0, RWF_NOWAIT), 4);
    EXPECT_EQ(get(UMEM, 4), "2345");
    EXPECT_EQ(file_at(fd)->f_pos, 0);
    // Position -1: the file position, advanced.
    EXPECT_EQ(sc(NR_preadv2, unsigned(fd), vec, 1, 0xffffffff, 0xffffffff, 0), 4);
    // The file position was still 0, since the call with an explicit position of 2 did not move
    // it.
    EXPECT_EQ(get(UMEM, 4), "0123");
    EXPECT_EQ(file_at(fd)->f_pos, 4);
    // The two words make -2. Only -1 selects the file position; other negative positions are
    // errors.
    EXPECT_EQ(sc(NR_preadv, unsigned(fd), vec, 1, 0xfffffffe, 0xffffffff), -EINVAL);
    // The 64-bit position comes as low word, then high word.
    EXPECT_EQ(sc(NR_pwritev2, unsigned(fd), vec, 1, 0, 1, 0), -EFBIG) << "4 GiB without O_LARGEFILE";
}

// ---- Seeking ------------------------------------------------------------------------

TEST_F(ReadWrite, GenericSeekTable)
{
    file* f = make_file("/seek", O_RDWR, &iter_fops);
    ASSERT_NE(f, nullptr);
    // Both are handed to the seek function, so the table does not depend on the size of the file,
    // which is empty.
    constexpr loff_t EOF_ = 1000, MAX = 5000;
    struct row {
        loff_t start;
        loff_t offset;
        int whence;
        loff_t expected;
    };
    // SEEK_END with 5000 gives 6000, above MAX. The file counts as data up to EOF_, so SEEK_DATA
    // returns the offset itself, SEEK_HOLE returns 1000, and both fail from 1000 on. The unknown
    // whence 17 is handled like SEEK_SET.
    const row rows[] = {
        {0, 10, SEEK_SET, 10},      {0, -1, SEEK_SET, -EINVAL},  {0, MAX + 1, SEEK_SET, -EINVAL},
        {0, MAX, SEEK_SET, MAX},    {100, 10, SEEK_CUR, 110},    {100, -101, SEEK_CUR, -EINVAL},
        {0, -10, SEEK_END, 990},    {0, 5000, SEEK_END, -EINVAL}, {0, 500, SEEK_DATA, 500},
        {0, EOF_, SEEK_DATA, -ENXIO}, {0, -1, SEEK_DATA, -ENXIO}, {0, 10, SEEK_HOLE, EOF_},
        {0, EOF_, SEEK_HOLE, -ENXIO}, {0, 7, 17, 7},
    };
    for (const row& r : rows) {
        f->f_pos = r.start;
        EXPECT_EQ(generic_file_llseek_size(f, r.offset, r.whence, MAX, EOF_), r.expected)
            << r.start << " " << r.offset << " " << r.whence;
        if (r.expected < 0) {
            EXPECT_EQ(f->f_pos, r.start) << "a refused seek leaves the position";
        }
    }
    // Only a change of position clears the version cookie.
    f->f_pos = 10;
    // A nonzero marker, so that clearing it shows.
    f->f_version = 7;
    EXPECT_EQ(generic_file_llseek_size(f, 0, SEEK_CUR, MAX, EOF_), 10);
    EXPECT_EQ(vfs_setpos(f, 10, MAX), 10);
    EXPECT_EQ(f->f_version, 7u);
    EXPECT_EQ(vfs_setpos(f, 11, MAX), 11);
    EXPECT_EQ(f->f_version, 0u);
    f->f_mode |= FMODE_UNSIGNED_OFFSET;
    EXPECT_EQ(vfs_setpos(f, -5, MAX), -5) << "unsigned offsets take any position";
    f->f_mode &= ~FMODE_UNSIGNED_OFFSET;
    fput(f);
}

TEST_F(ReadWrite, TheOtherSeekFlavours)
{
    file* f = make_file("/other", O_RDWR, &plain_fops, std::string(300, 'x'));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fixed_size_llseek(f, -10, SEEK_END, 64), 54);
    EXPECT_EQ(fixed_size_llseek(f, 65, SEEK_SET, 64), -EINVAL);
    EXPECT_EQ(fixed_size_llseek(f, 0, SEEK_DATA, 64), -EINVAL);
    // Succeeds without a size limit and leaves f_pos at 2^40, which the SEEK_CUR call below starts
    // from.
    EXPECT_EQ(no_seek_end_llseek(f, 1ll << 40, SEEK_SET), 1ll << 40);
    EXPECT_EQ(no_seek_end_llseek(f, 0, SEEK_END), -EINVAL);
    EXPECT_EQ(no_seek_end_llseek_size(f, 65, SEEK_SET, 64), -EINVAL);
    EXPECT_EQ(no_seek_end_llseek_size(f, 4, SEEK_CUR, 64), -EINVAL) << "beyond the size from 1 TiB";
    // The size itself is a valid position, one past the last byte; 65 was refused above.
    EXPECT_EQ(no_seek_end_llseek_size(f, 64, SEEK_SET, 64), 64);
    f->f_pos = 33;
    EXPECT_EQ(noop_llseek(f, 1000, SEEK_SET), 33);
    EXPECT_EQ(f->f_pos, 33);
    // Against the inode's size.
    EXPECT_EQ(default_llseek(f, -100, SEEK_END), 200);
    // The end of the 300 bytes counts as the only hole, so the position becomes 300, from which
    // -301 would lead to -1.
    EXPECT_EQ(default_llseek(f, 0, SEEK_HOLE), 300);
    EXPECT_EQ(default_llseek(f, 300, SEEK_DATA), -ENXIO);
    EXPECT_EQ(default_llseek(f, -301, SEEK_CUR), -EINVAL);
    EXPECT_EQ(f->f_pos, 300);
    fput(f);
}

TEST_F(ReadWrite, LseekReportsOverflowWhereLlseekSucceeds)
{
    const int fd = make_fd("/huge", O_RDWR | O_LARGEFILE, &iter_fops);
    EXPECT_EQ(sc(NR_lseek, unsigned(fd), 0x7fffffff, SEEK_SET), 0x7fffffff);
    // 0x7fffffff + 1 = 0x80000000 does not fit the signed 32-bit return value.
    EXPECT_EQ(sc(NR_lseek, unsigned(fd), 1, SEEK_CUR), -EOVERFLOW);
    EXPECT_EQ(file_at(fd)->f_pos, 0x80000000ll) << "the seek itself was done";
    const unsigned long result = UMEM + 0x800;
    // Here the high word comes first: 1 and 2 make 2^32 + 2. The call returns 0 and stores the
    // position through the result pointer.
    EXPECT_EQ(sc(NR_llseek, unsigned(fd), 0x1, 0x2, result, SEEK_SET), 0);
    EXPECT_EQ(get_val<loff_t>(result), 0x100000002ll) << "the 64-bit result";
    EXPECT_EQ(file_at(fd)->f_pos, 0x100000002ll);
    EXPECT_EQ(sc(NR_llseek, unsigned(fd), 0, 0, HOLE, SEEK_SET), -EFAULT);
    EXPECT_EQ(sc(NR_llseek, unsigned(fd), 0, 0, result, 5), -EINVAL);
    // The file is empty, so 4 before its end is position -4.
    EXPECT_EQ(sc(NR_lseek, unsigned(fd), unsigned(-4), SEEK_END), -EINVAL) << "before the start";
}

// ---- Kernel reads and writes --------------------------------------------------------

TEST_F(ReadWrite, KernelReadsAndWritesNeedTheIteratorSlots)
{
    file* f = make_file("/k", O_RDWR, &iter_fops, "kernel text");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    loff_t pos = 7;
    // From 7 in 11 bytes only 4 are left, fewer than the buffer takes.
    EXPECT_EQ(kernel_read(f, buf, sizeof buf, &pos), 4);
    EXPECT_EQ(std::string(buf, 4), "text");
    EXPECT_EQ(pos, 11);
    pos = 0;
    EXPECT_EQ(kernel_write(f, "K", 1, &pos), 1);
    EXPECT_EQ(data_of(f).bytes, "Kernel text");
    pos = -1;
    EXPECT_EQ(kernel_read(f, buf, 1, &pos), -EINVAL) << "range checked";
    fput(f);

    file* plain = make_file("/kp", O_RDWR, &plain_fops, "x");
    ASSERT_NE(plain, nullptr);
    pos = 0;
    // The plain slots expect a user pointer, so a kernel buffer cannot go through them.
    EXPECT_EQ(kernel_read(plain, buf, 1, &pos), -EINVAL);
    EXPECT_EQ(kernel_write(plain, "y", 1, &pos), -EINVAL);
    EXPECT_EQ(data_of(plain).calls, 0) << "never falls back to the plain slots";
    fput(plain);
}

// ---- Copies between files -------------------------------------------------------------

TEST_F(ReadWrite, SendfileCopiesAndMovesTheRightPositions)
{
    const std::string text = "0123456789abcdefghij";
    const int in = make_fd("/in", O_RDONLY, &iter_fops, text);
    const int out = make_fd("/out", O_WRONLY, &iter_fops);
    const unsigned long off = UMEM + 0x900;
    put_val<long>(off, 4);
    // Copies bytes 4 to 9 and stores 4 + 6 = 10 back. The offset is a long for this call.
    EXPECT_EQ(sc(NR_sendfile, unsigned(out), unsigned(in), off, 6), 6);
    EXPECT_EQ(data_of(file_at(out)).bytes, "456789");
    EXPECT_EQ(get_val<long>(off), 10) << "the offset advanced";
    EXPECT_EQ(file_at(in)->f_pos, 0) << "an offset pointer leaves the input position";
    EXPECT_EQ(file_at(out)->f_pos, 6);
    // Without an offset pointer the input's own position is used, still 0 here; the copy ends at
    // the end of the input, 20 of the 100 bytes.
    EXPECT_EQ(sc(NR_sendfile64, unsigned(out), unsigned(in), 0, 100), long(text.size()));
    EXPECT_EQ(file_at(in)->f_pos, loff_t(text.size()));
    EXPECT_EQ(data_of(file_at(out)).bytes, "456789" + text);
    // The 32-bit call stops below 2 GiB.
    put_val<long>(off, 0x7fffffff);
    EXPECT_EQ(sc(NR_sendfile, unsigned(out), unsigned(in), off, 1), -EOVERFLOW);
    EXPECT_EQ(sc(NR_sendfile, unsigned(out), unsigned(in), HOLE, 1), -EFAULT);
    EXPECT_EQ(sc(NR_sendfile, unsigned(in), unsigned(in), 0, 1), -EBADF) << "output not writable";
}

TEST_F(ReadWrite, CopyFileRangeChecks)
{
    const int in = make_fd("/cin", O_RDWR, &iter_fops, "abcdefgh");
    const int out = make_fd("/cout", O_RDWR, &iter_fops);
    const unsigned long offs = UMEM + 0xa00;
    EXPECT_EQ(sc(NR_copy_file_range, unsigned(in), 0, unsigned(out), 0, 4, 1), -EINVAL) << "flags";
    // Null offset pointers mean the two file positions, and both move by 4.
    EXPECT_EQ(sc(NR_copy_file_range, unsigned(in), 0, unsigned(out), 0, 4, 0), 4);
    EXPECT_EQ(data_of(file_at(out)).bytes, "abcd");
    EXPECT_EQ(file_at(in)->f_pos, 4);
    EXPECT_EQ(file_at(out)->f_pos, 4);
    // Past the end of the input: nothing to copy.
    put_val<loff_t>(offs, 32);
    EXPECT_EQ(sc(NR_copy_file_range, unsigned(in), offs, unsigned(out), 0, 4, 0), 0);
    // Overlapping ranges of one file.
    put_val<loff_t>(offs, 1);
    put_val<loff_t>(offs + 8, 2);
    // [1, 5) and [2, 6) share bytes. Below, [1, 3) and [6, 8) do not, so "bc" replaces "gh" in the
    // same file.
    EXPECT_EQ(sc(NR_copy_file_range, unsigned(in), offs, unsigned(in), offs + 8, 4, 0), -EINVAL);
    put_val<loff_t>(offs + 8, 6);
    EXPECT_EQ(sc(NR_copy_file_range, unsigned(in), offs, unsigned(in), offs + 8, 2, 0), 2);
    EXPECT_EQ(data_of(file_at(in)).bytes, "abcdefbc");
    EXPECT_EQ(get_val<loff_t>(offs), 3);
    EXPECT_EQ(get_val<loff_t>(offs + 8), 8);
    // A range that wraps past the largest position, on either side.
    for (unsigned long wrapping : {offs, offs + 8}) {
        put_val<loff_t>(offs, 0);
        put_val<loff_t>(offs + 8, 0);
        // LLONG_MAX - 1 + 4 passes the largest position. The other offset is 0, so the error can
        // come only from the side under test.
        put_val<loff_t>(wrapping, LLONG_MAX - 1);
        EXPECT_EQ(sc(NR_copy_file_range, unsigned(in), offs, unsigned(out), offs + 8, 4, 0), -EOVERFLOW)
            << (wrapping - offs);
    }

    // Across two file systems without a shared copy operation.
    vfsmount* other = vfs_kern_mount(get_fs_type("tmpfs"), 0, "tmpfs", nullptr);
    ASSERT_FALSE(IS_ERR(other));
    const path other_root = {other, other->mnt_root};
    file* across = file_open_root(&other_root, "x", O_RDWR | O_CREAT, 0644);
    ASSERT_FALSE(IS_ERR(across));
    // make_file opens under the fixture's root, so a file on the second mount gets its operations
    // and mode bits by hand.
    across->f_op = &iter_fops;
    across->f_mode |= FMODE_CAN_READ | FMODE_CAN_WRITE;
    const int across_fd = install(across);
    EXPECT_EQ(sc(NR_copy_file_range, unsigned(in), 0, unsigned(across_fd), 0, 4, 0), -EXDEV);
    close_fd(unsigned(across_fd));
    // The descriptor is already closed; left in the list, TearDown would close that number again,
    // perhaps after it was reused.
    fds.pop_back();
    // The file holds its mount until the final release, so that has to run before the unmount.
    settle();
    kern_unmount(other);

    // Appending outputs and directories are refused.
    const int app = make_fd("/app", O_RDWR | O_APPEND, &iter_fops);
    // Appending would ignore the output offset, so the call refuses such a file instead of writing
    // elsewhere.
    EXPECT_EQ(sc(NR_copy_file_range, unsigned(in), 0, unsigned(app), 0, 4, 0), -EBADF);
    ASSERT_EQ(mkdir("/dir"), 0);
    int err = 0;
    file* dir = open("/dir", O_RDONLY | O_DIRECTORY, &err);
    ASSERT_NE(dir, nullptr);
    const int dir_fd = install(dir);
    EXPECT_EQ(sc(NR_copy_file_range, unsigned(dir_fd), 0, unsigned(out), 0, 4, 0), -EISDIR);
}

}  // namespace
