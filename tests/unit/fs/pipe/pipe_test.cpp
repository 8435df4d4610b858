// Pipes through their system calls: the two ends, slot merging and packet
// mode, the size and its limits, FIONREAD, readiness, closing either end, and
// a random run against a byte-queue model of the slot rules.
#include <deque>
#include <random>

#include "pipe_support.h"

namespace {

using namespace orvek;
using pipetest::PipeTest;

using Pipes = PipeTest;

// These are raw command numbers for sys_fcntl. F_GETFD_ answers 1 for a close-on-exec descriptor
// and 0 otherwise, which is what the tests compare with.
constexpr unsigned long F_GETFD_ = 1;
constexpr unsigned long F_SETFL_ = 4;

// Takes no reference, and file_at has already dropped its own, so the pipe may be used only while
// a descriptor or a held file keeps it open.
pipe_info* pipe_of(file* f) { return get_pipe_info(f, false); }

// Byte i is (i * 31 + seed * 7 + 1) mod 256, so seed 1 starts 8, 39, 70. The sequence repeats
// every 256 bytes, and writes with nearby seeds differ from their first byte, which shows up data
// taken from the wrong write.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 31 + seed * 7 + 1) & 0xff);
    return s;
}

TEST_F(Pipes, Pipe2GivesAReadEndAndAWriteEnd)
{
    auto [r, w] = make_pipe();
    EXPECT_EQ(write_fd(w, "abc"), 3);
    std::string got;
    EXPECT_EQ(read_fd(r, 10, &got), 3);
    EXPECT_EQ(got, "abc");
    file* rf = file_at(r);
    file* wf = file_at(w);
    // Masking with both mode bits proves the other direction is off as well as this one on.
    EXPECT_EQ(rf->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ);
    EXPECT_EQ(wf->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_WRITE);
    EXPECT_EQ(pipe_of(rf), pipe_of(wf));
    EXPECT_TRUE(rf->f_mode & FMODE_NOWAIT);
    EXPECT_TRUE(wf->f_mode & FMODE_STREAM);
    // The inode is a FIFO owned by the caller, named after its number.
    inode* ino = file_inode(rf);
    EXPECT_TRUE(S_ISFIFO(ino->i_mode));
    EXPECT_EQ(ino->i_mode & 0777, 0600);
    char buf[64];
    // The path is read through the returned pointer, since it need not start at buf[0].
    char* name = d_path(&rf->f_path, buf, sizeof buf);
    ASSERT_FALSE(IS_ERR(name));
    EXPECT_EQ(std::string(name), "pipe:[" + std::to_string(ino->i_ino) + "]");
    // The calls' read and write of a pipe read nothing back from the other
    // side: the read end cannot be written and the write end not read.
    EXPECT_EQ(write_fd(r, "x"), -EBADF);
    EXPECT_EQ(read_fd(w, 1, nullptr), -EBADF);
}

TEST_F(Pipes, Pipe2FlagsAndFaults)
{
    // Each row gives the flags, the address for the two descriptor numbers and the expected
    // result. The HOLE row has valid flags, so only storing the numbers can fail there.
    struct {
        unsigned long flags;
        unsigned long where;
        long result;
    } rows[] = {
        {0x1, UMEM, -EINVAL},
        {O_APPEND, UMEM, -EINVAL},
        {0x80, UMEM, -ENOPKG},
        {0, HOLE, -EFAULT},
        {O_CLOEXEC | O_NONBLOCK | O_DIRECT, UMEM, 0},
    };
    for (auto& row : rows) {
        // Taking a descriptor and giving it straight back tells the lowest free number without
        // using it up.
        int first = get_unused_fd_flags(0);
        put_unused_fd(unsigned(first));
        long rc = call(sys_pipe2, row.where, row.flags);
        EXPECT_EQ(rc, row.result) << std::hex << row.flags;
        if (rc) {
            // Nothing was installed: the lowest free descriptor is unchanged.
            int again = get_unused_fd_flags(0);
            EXPECT_EQ(again, first);
            put_unused_fd(unsigned(again));
            continue;
        }
        int fd[2];
        get_bytes(UMEM, fd, sizeof fd);
        // The call did not go through make_pipe, so the numbers are listed by hand for tear-down
        // to close.
        fds.push_back(fd[0]);
        fds.push_back(fd[1]);
        // O_CLOEXEC on both, O_NONBLOCK on both, O_DIRECT on the write end.
        EXPECT_EQ(call(sys_fcntl, unsigned(fd[0]), F_GETFD_), 1);
        EXPECT_EQ(call(sys_fcntl, unsigned(fd[1]), F_GETFD_), 1);
        EXPECT_TRUE(file_at(fd[0])->f_flags & O_NONBLOCK);
        EXPECT_TRUE(file_at(fd[1])->f_flags & O_DIRECT);
        EXPECT_FALSE(file_at(fd[0])->f_flags & O_DIRECT);
    }
    // pipe (42) is pipe2 with no flags.
    ASSERT_EQ(call(sys_pipe, UMEM), 0);
    int fd[2];
    get_bytes(UMEM, fd, sizeof fd);
    fds.push_back(fd[0]);
    fds.push_back(fd[1]);
    EXPECT_EQ(call(sys_fcntl, unsigned(fd[0]), F_GETFD_), 0);
}

TEST_F(Pipes, WritesWithoutReadersBreakThePipe)
{
    auto [r, w] = make_pipe();
    close(r);
    // The empty write has to come before the failing one: SIGPIPE stays pending once raised, so
    // the check that it is absent would fail afterwards.
    EXPECT_EQ(write_fd(w, ""), 0) << "an empty write is not a write";
    EXPECT_FALSE(sigpipe_pending());
    EXPECT_EQ(write_fd(w, "data"), -EPIPE);
    EXPECT_TRUE(sigpipe_pending());
}

TEST_F(Pipes, SmallWritesShareASlot)
{
    auto [r, w] = make_pipe();
    pipe_info* pipe = pipe_of(file_at(w));
    int n = 0;
    EXPECT_EQ(write_fd(w, pattern(100, 1)), 100);
    EXPECT_EQ(write_fd(w, pattern(100, 2)), 100);
    EXPECT_EQ(fionread(r, &n), 0);
    EXPECT_EQ(n, 200);
    // head and tail count slots filled and emptied, so their difference is the number of slots in
    // use, here one for both writes.
    EXPECT_EQ(pipe->head - pipe->tail, 1u);
    EXPECT_EQ(write_fd(w, pattern(4096, 3)), 4096);
    EXPECT_EQ(pipe->head - pipe->tail, 2u) << "a whole page starts a slot of its own";

    auto [r2, w2] = make_pipe();
    pipe_info* p2 = pipe_of(file_at(w2));
    EXPECT_EQ(write_fd(w2, pattern(100, 4)), 100);
    // 5000 is one page plus 904 bytes. The 904 go first, into the slot that holds 100, and the
    // remaining 4096 fill a new slot.
    EXPECT_EQ(write_fd(w2, pattern(5000, 5)), 5000);
    ASSERT_EQ(p2->head - p2->tail, 2u);
    EXPECT_EQ(pipe_slot(p2, p2->tail)->len, 1004u) << "904 bytes top up the first page";
    EXPECT_EQ(pipe_slot(p2, p2->tail + 1)->len, 4096u);
    std::string got;
    // One read crosses the slot boundary: 1004 + 4096 = 5100. The bytes come out in write order
    // although the second write was split.
    EXPECT_EQ(read_fd(r2, 8192, &got), 5100);
    EXPECT_EQ(got, pattern(100, 4) + pattern(5000, 5));
}

TEST_F(Pipes, PacketModeReadsOneWriteAtATime)
{
    auto [r, w] = make_pipe(int(O_DIRECT));
    EXPECT_EQ(write_fd(w, "0123456789"), 10);
    EXPECT_EQ(write_fd(w, "abcdefghij"), 10);
    EXPECT_EQ(write_fd(w, "ABCDEFGHIJ"), 10);
    std::string got;
    // The read asks for 100 bytes with 30 queued and still stops at the end of the first packet.
    EXPECT_EQ(read_fd(r, 100, &got), 10);
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(read_fd(r, 4, &got), 4);
    EXPECT_EQ(got, "abcd") << "the rest of the packet is gone";
    EXPECT_EQ(read_fd(r, 100, &got), 10);
    EXPECT_EQ(got, "ABCDEFGHIJ");
}

TEST_F(Pipes, ADefaultPipeHoldsSixteenPages)
{
    auto [r, w] = make_pipe(int(O_NONBLOCK));
    EXPECT_EQ(call(sys_fcntl, unsigned(w), F_GETPIPE_SZ), 65536);
    // One byte more than 16 * 4096 gives a short count, not an error. Only the next write, which
    // can move nothing, gets -EAGAIN. Without O_NONBLOCK both would sleep, as nobody reads
    // meanwhile.
    EXPECT_EQ(write_fd(w, pattern(65537, 6)), 65536);
    EXPECT_EQ(write_fd(w, "x"), -EAGAIN);
    std::string got;
    EXPECT_EQ(read_fd(r, 65536, &got), 65536);
    EXPECT_EQ(got, pattern(65536, 6));
    EXPECT_EQ(read_fd(r, 1, &got), -EAGAIN);
}

TEST_F(Pipes, SetPipeSize)
{
    auto [r, w] = make_pipe();
    // Sizes round up to a power of two of at least one page, so 65537 becomes 131072 and both 0
    // and 1 become 4096. Anything above 2^31 is refused.
    struct {
        unsigned long arg;
        long result;
    } rows[] = {
        {1, 4096},
        {65537, 131072},
        {4096, 4096},
        {(1ul << 31) + 1, -EINVAL},
        {0, 4096},
    };
    for (auto& row : rows) {
        // The size is set through the read end and read back through the write end, as it belongs
        // to the pipe and not to a descriptor.
        EXPECT_EQ(call(sys_fcntl, unsigned(r), F_SETPIPE_SZ, row.arg), row.result) << row.arg;
        if (row.result > 0) {
            EXPECT_EQ(call(sys_fcntl, unsigned(w), F_GETPIPE_SZ), row.result);
        }
    }
    // Three filled slots do not fit in two.
    ASSERT_EQ(call(sys_fcntl, unsigned(r), F_SETPIPE_SZ, 65536), 65536);
    EXPECT_EQ(write_fd(w, pattern(3 * 4096, 7)), 3 * 4096);
    EXPECT_EQ(call(sys_fcntl, unsigned(r), F_SETPIPE_SZ, 8192), -EBUSY);
    EXPECT_EQ(call(sys_fcntl, unsigned(r), F_SETPIPE_SZ, 16384), 16384);
    std::string got;
    EXPECT_EQ(read_fd(r, 3 * 4096, &got), 3 * 4096);
    EXPECT_EQ(got, pattern(3 * 4096, 7));
    {
        // The credentials are dropped for this block only. The same growth that fails with -EPERM
        // inside it succeeds right after it.
        pipetest::unprivileged u;
        EXPECT_EQ(call(sys_fcntl, unsigned(r), F_SETPIPE_SZ, 2ul * pipe_max_size), -EPERM);
        EXPECT_EQ(call(sys_fcntl, unsigned(r), F_SETPIPE_SZ, 4096), 4096) << "shrinking needs no privilege";
    }
    EXPECT_EQ(call(sys_fcntl, unsigned(r), F_SETPIPE_SZ, 2ul * pipe_max_size), long(2ul * pipe_max_size));
    // The pipe commands on a file that is not a pipe.
    ASSERT_EQ(creat("/plain"), 0);
    int err = 0;
    file* f = open("/plain", O_RDWR, &err);
    ASSERT_NE(f, nullptr);
    int pf = install(f);
    EXPECT_EQ(call(sys_fcntl, unsigned(pf), F_GETPIPE_SZ), -EBADF);
    EXPECT_EQ(call(sys_fcntl, unsigned(pf), F_SETPIPE_SZ, 4096), -EBADF);
}

TEST_F(Pipes, PagesAreChargedToTheUser)
{
    // Charges are compared with this starting value, so pages already charged to the user do not
    // matter.
    unsigned long before = pipe_pages();
    auto [r, w] = make_pipe();
    EXPECT_EQ(pipe_pages(), before + 16);
    ASSERT_EQ(call(sys_fcntl, unsigned(w), F_SETPIPE_SZ, 8 * 4096), 8 * 4096);
    EXPECT_EQ(pipe_pages(), before + 8);
    EXPECT_EQ(call(sys_fcntl, unsigned(w), F_SETPIPE_SZ, (1ul << 31) + 1), -EINVAL);
    EXPECT_EQ(pipe_pages(), before + 8) << "a refused resize leaves the charge";
    close(r);
    close(w);
    EXPECT_EQ(pipe_pages(), before);

    // The limits are globals that other tests also run under, so both are put back at the end.
    unsigned long saved_soft = pipe_user_pages_soft, saved_hard = pipe_user_pages_hard;
    {
        pipetest::unprivileged u;
        // Over the soft limit a new pipe gets two slots.
        pipe_user_pages_soft = before + 16;
        // The first pipe brings the charge to before + 16, exactly the soft limit and not over it,
        // so it keeps 16 slots. The second would reach before + 32 and gets two slots, 8192 bytes,
        // for a total of before + 18.
        auto [r1, w1] = make_pipe();
        EXPECT_EQ(call(sys_fcntl, unsigned(w1), F_GETPIPE_SZ), 65536);
        auto [r2, w2] = make_pipe();
        EXPECT_EQ(call(sys_fcntl, unsigned(w2), F_GETPIPE_SZ), 8192);
        EXPECT_EQ(pipe_pages(), before + 18);
        EXPECT_EQ(call(sys_fcntl, unsigned(w2), F_SETPIPE_SZ, 16384), -EPERM) << "no growth over the soft limit";
        EXPECT_EQ(pipe_pages(), before + 18);
        // Over the hard limit no pipe is made at all.
        pipe_user_pages_soft = 0;
        // The limit equals the present charge, so another pipe must go over it. The charge is
        // checked again after the refusal, because a failed attempt must not leave pages counted.
        pipe_user_pages_hard = before + 18;
        EXPECT_EQ(call(sys_pipe2, UMEM, 0), -ENFILE);
        EXPECT_EQ(pipe_pages(), before + 18);
        pipe_user_pages_hard = 0;
    }
    pipe_user_pages_soft = saved_soft;
    pipe_user_pages_hard = saved_hard;
}

TEST_F(Pipes, MaxSizeSettingRoundsLikeTheSize)
{
    unsigned saved = pipe_max_size;
    // The entry points at the real pipe_max_size, so the handler changes the live setting, and the
    // saved value has to be written back below.
    ctl_table entry = {.procname = "pipe-max-size",
                       .data = &pipe_max_size,
                       .maxlen = sizeof(pipe_max_size),
                       .mode = 0644,
                       .proc_handler = proc_dopipe_max_size};
    // Each row lists the text written, the result and the setting afterwards. Order matters: the
    // refused last row must leave the 1048576 stored by the row before it.
    struct {
        const char* text;
        int result;
        unsigned stored;
    } rows[] = {
        {"5000", 0, 8192},
        {"0", 0, 4096},
        {"1048576", 0, 1048576},
        {"2147483649", -EINVAL, 1048576},
    };
    for (auto& row : rows) {
        char buf[32];
        std::strcpy(buf, row.text);
        // The handler takes the length and position by pointer, so each row starts with fresh
        // ones.
        size_t len = std::strlen(buf);
        loff_t pos = 0;
        EXPECT_EQ(proc_dopipe_max_size(&entry, 1, buf, &len, &pos), row.result) << row.text;
        EXPECT_EQ(pipe_max_size, row.stored) << row.text;
    }
    char out[32] = {};
    size_t len = sizeof out;
    loff_t pos = 0;
    // With 0 as the second argument the handler reads the setting out. len then has to be 8, the
    // seven digits and the newline, or the string built from it would differ.
    EXPECT_EQ(proc_dopipe_max_size(&entry, 0, out, &len, &pos), 0);
    EXPECT_EQ(std::string(out, len), "1048576\n");
    pipe_max_size = saved;
    EXPECT_EQ(round_pipe_size(4097), 8192u);
    EXPECT_EQ(round_pipe_size(1ul << 31), 1u << 31);
    // 2^31 is the largest size an unsigned can hold as a power of two. Beyond it the result is 0,
    // which callers such as model_pipe::resize take as a refusal.
    EXPECT_EQ(round_pipe_size((1ul << 31) + 1), 0u);
}

TEST_F(Pipes, FionreadAndOtherIoctls)
{
    auto [r, w] = make_pipe();
    int n = -1;
    EXPECT_EQ(fionread(r, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(write_fd(w, pattern(5000, 8)), 5000);
    EXPECT_EQ(fionread(w, &n), 0) << "either end";
    EXPECT_EQ(n, 5000);
    EXPECT_EQ(call(sys_ioctl, unsigned(r), FIONREAD, HOLE), -EFAULT);
    // The address is valid here, so the error comes from the request number alone.
    EXPECT_EQ(call(sys_ioctl, unsigned(r), 0x5401, UMEM), -ENOTTY);
}

// What poll reports for each end, as the ends open and close.
TEST_F(Pipes, ReadinessOfTheEnds)
{
    auto [r, w] = make_pipe(int(O_NONBLOCK));
    file* rf = file_at(r);
    file* wf = file_at(w);
    const __poll_t in = EPOLLIN | EPOLLRDNORM, out = EPOLLOUT | EPOLLWRNORM;
    EXPECT_EQ(vfs_poll(rf, nullptr), 0u);
    EXPECT_EQ(vfs_poll(wf, nullptr), out);
    EXPECT_EQ(write_fd(w, "x"), 1);
    EXPECT_EQ(vfs_poll(rf, nullptr), in);
    // 65536 is a whole number of pages, so no odd remainder can join the slot holding "x". The 15
    // free slots take 15 * 4096 = 61440 bytes.
    EXPECT_EQ(write_fd(w, pattern(65536, 9)), 61440) << "page-sized writes do not merge";
    EXPECT_EQ(vfs_poll(wf, nullptr), 0u) << "full";
    std::string got;
    // This takes "x" and 4095 bytes of the next slot. Only the first slot is emptied, and that one
    // free slot is enough to make the write end ready again.
    EXPECT_EQ(read_fd(r, 4096, &got), 4096);
    EXPECT_EQ(vfs_poll(wf, nullptr), out);
    // The reader goes: the write end has an error.
    close(r);
    // The writable bits stay because a slot is still free, and the error is added to them. rf must
    // not be used from here on.
    EXPECT_EQ(vfs_poll(wf, nullptr), out | EPOLLERR);
    // The writer goes: the read end has hung up (and still has data).
    auto [r2, w2] = make_pipe();
    file* r2f = file_at(r2);
    EXPECT_EQ(write_fd(w2, "y"), 1);
    close(w2);
    // Hang-up is reported beside the readable bits while a byte is left. Once it is read only
    // EPOLLHUP remains, and a read returns 0, not -EAGAIN.
    EXPECT_EQ(vfs_poll(r2f, nullptr), in | EPOLLHUP);
    EXPECT_EQ(read_fd(r2, 10, &got), 1);
    EXPECT_EQ(vfs_poll(r2f, nullptr), EPOLLHUP);
    EXPECT_EQ(read_fd(r2, 10, &got), 0) << "end of file";
}

TEST_F(Pipes, ClosingTheLastWriterEndsABlockedRead)
{
    auto [r, w] = make_pipe();
    // The extra reference keeps the write end alive after close(w), so the pipe still has a writer
    // until the thread drops it.
    file* wf = get_file(file_at(w));
    close(w);
    bool done = false;
    spawn([&] {
        sleep_ms(50);
        fput(wf);  // from a kernel thread: released by the delayed work
        done = true;
    });
    std::string got;
    // The read cannot return 0 while wf is held, so seeing done set shows that it waited for the
    // thread.
    EXPECT_EQ(read_fd(r, 10, &got), 0);
    EXPECT_TRUE(done);
}

TEST_F(Pipes, ClosingTheLastReaderBreaksABlockedWrite)
{
    auto [r, w] = make_pipe();
    // With one slot, filled by a whole page, the next write finds neither a free slot nor room to
    // merge and has to sleep.
    ASSERT_EQ(call(sys_fcntl, unsigned(w), F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(write_fd(w, pattern(4096, 10)), 4096);
    // As with the writer above, this reference keeps a reader on the pipe after close(r), until
    // the thread lets go.
    file* rf = get_file(file_at(r));
    close(r);
    spawn([&] {
        sleep_ms(50);
        fput(rf);
    });
    // The writer blocked before writing anything.
    EXPECT_EQ(write_fd(w, "z"), -EPIPE);
    EXPECT_TRUE(sigpipe_pending());
}

TEST_F(Pipes, ABlockedReaderWakesForData)
{
    auto [r, w] = make_pipe();
    file* wf = get_file(file_at(w));
    spawn([&] {
        sleep_ms(30);
        // The thread writes from kernel memory through the file itself, so it needs neither a
        // descriptor nor the user memory the blocked read is using.
        EXPECT_EQ(__kernel_write(wf, "wake", 4, nullptr), 4);
        fput(wf);
    });
    std::string got;
    EXPECT_EQ(read_fd(r, 100, &got), 4);
    EXPECT_EQ(got, "wake");
}

TEST_F(Pipes, ABlockedWriterGoesOnWhenTheReaderMakesRoom)
{
    auto [r, w] = make_pipe();
    ASSERT_EQ(call(sys_fcntl, unsigned(w), F_SETPIPE_SZ, 4096), 4096);
    const std::string first = pattern(4096, 11);
    ASSERT_EQ(write_fd(w, first), 4096);
    file* rf = get_file(file_at(r));
    std::string drained;
    spawn([&] {
        sleep_ms(30);
        char buf[4096];
        // The whole page has to be read: a slot with bytes left in it is still occupied, and the
        // writer would go on sleeping.
        EXPECT_EQ(__kernel_read(rf, buf, sizeof buf, nullptr), 4096);
        drained.assign(buf, sizeof buf);
        fput(rf);
    });
    // The ring is full: the write sleeps until the page is read, then lands.
    EXPECT_EQ(write_fd(w, "after"), 5);
    EXPECT_EQ(drained, first);
    std::string got;
    EXPECT_EQ(read_fd(r, 100, &got), 5);
    EXPECT_EQ(got, "after");
}

TEST_F(Pipes, SignalEndsABlockedRead)
{
    auto [r, w] = make_pipe();
    // Taken here because inside the thread current is the thread itself.
    task_struct* me = current;
    spawn([me] {
        sleep_ms(20);
        poke(me);
    });
    // The handler is called directly, so the internal restart code is visible. The poke leaves its
    // signal pending, and it must be cleared or later sleeps would be cut short.
    EXPECT_EQ(read_fd(r, 10, nullptr), -ERESTARTSYS);
    clear_signals();
}

TEST_F(Pipes, AsyncReadersGetSigioOnData)
{
    auto [r, w] = make_pipe();
    k_sigaction saved = current->sighand->actions[SIGIO - 1];
    // As with SIGPIPE in SetUp, a signal without a handler would be dropped and could not be seen.
    current->sighand->actions[SIGIO - 1].handler = 0x1000;
    // The owner is the thread group, so SIGIO may land in the shared set. The checks therefore
    // look at both sets.
    ASSERT_EQ(f_setown(file_at(r), __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr), 1), 0);
    ASSERT_EQ(call(sys_fcntl, unsigned(r), F_SETFL_, FASYNC), 0);
    EXPECT_FALSE(sigismember(&current->pending.signal, SIGIO) ||
                 sigismember(&current->signal->shared_pending.signal, SIGIO));
    EXPECT_EQ(write_fd(w, "!"), 1);
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGIO) ||
                sigismember(&current->signal->shared_pending.signal, SIGIO));
    // The first SIGIO must go before the second write, or its absence with FASYNC off could not be
    // shown.
    clear_signals();
    ASSERT_EQ(call(sys_fcntl, unsigned(r), F_SETFL_, 0), 0);
    EXPECT_EQ(write_fd(w, "!"), 1);
    EXPECT_FALSE(sigismember(&current->signal->shared_pending.signal, SIGIO));
    current->sighand->actions[SIGIO - 1] = saved;
}

// ---- Two writers ---------------------------------------------------------------

TEST_F(Pipes, WritesOfAPageNeverInterleave)
{
    auto [r, w] = make_pipe();
    constexpr int RECORDS = 40;
    file* wf = file_at(w);
    for (char tag : {'A', 'B'}) {
        // The reference is taken before the thread starts, so close(w) below cannot remove the
        // last writer. The reads reach end of file only after both threads have dropped theirs.
        get_file(wf);
        spawn([wf, tag] {
            // A record is one page of the writer's tag, with its number in byte 1. The 80 records
            // are five times what the pipe holds, so the writers have to block and take turns.
            std::string rec(4096, tag);
            for (int i = 0; i < RECORDS; i++) {
                rec[1] = char(i);
                EXPECT_EQ(__kernel_write(wf, rec.data(), rec.size(), nullptr), 4096);
            }
            fput(wf);
        });
    }
    close(w);
    std::string all, got;
    long n;
    // 12388 is not a multiple of the page size, so reads also stop in the middle of a record.
    while ((n = read_fd(r, 3 * 4096 + 100, &got)) > 0)
        all += got;
    EXPECT_EQ(n, 0);
    ASSERT_EQ(all.size(), size_t(2 * RECORDS * 4096));
    int next[2] = {0, 0};
    // Each page-sized step must hold one record whole: a tag, that writer's next number, then 4094
    // more tag bytes.
    for (size_t at = 0; at < all.size(); at += 4096) {
        char tag = all[at];
        ASSERT_TRUE(tag == 'A' || tag == 'B');
        EXPECT_EQ(all[at + 1], char(next[tag - 'A']++)) << "records of one writer keep their order";
        EXPECT_EQ(std::string(all, at + 2, 4094), std::string(4094, tag)) << "record at " << at;
    }
    EXPECT_EQ(next[0], RECORDS);
    EXPECT_EQ(next[1], RECORDS);
}

// ---- The model check ---------------------------------------------------------------

// The slot rules as a queue of slots, each holding its bytes.
struct model_pipe {
    // Between calls a queued slot is never empty, and offset plus the bytes left never exceeds
    // 4096.
    struct slot {
        std::string bytes;
        unsigned offset;  // where the bytes start in the page
        bool merge;
    };
    std::deque<slot> slots;
    unsigned limit = 16;
    bool packet = false;
    bool readers = true, writers = true;

    size_t queued() const
    {
        size_t n = 0;
        for (auto& s : slots)
            n += s.bytes.size();
        return n;
    }
    // Returns what the system call should: the bytes taken, or -EAGAIN or -EPIPE when none are. An
    // empty write is settled before readers are looked at, so it gives 0 even on a broken pipe.
    long write(const std::string& data)
    {
        if (data.empty())
            return 0;
        if (!readers)
            return -EPIPE;
        size_t done = 0;
        // Only the part beyond whole pages may join the last slot, and only if all of it fits. For
        // 5000 bytes that is 904.
        size_t rem = data.size() % 4096;
        if (rem && !slots.empty()) {
            slot& last = slots.back();
            // Bytes already read do not give their room back. A slot written with 4095 bytes and
            // read down to 95 has offset 4000, so 100 more do not fit and need a new slot.
            if (last.merge && last.offset + last.bytes.size() + rem <= 4096) {
                last.bytes += data.substr(0, rem);
                done = rem;
            }
        }
        while (done < data.size()) {
            if (slots.size() >= limit)
                return done ? long(done) : -EAGAIN;
            size_t n = std::min<size_t>(4096, data.size() - done);
            slots.push_back({data.substr(done, n), 0, !packet});
            done += n;
        }
        return long(done);
    }
    // An empty queue gives -EAGAIN while a writer exists and 0, end of file, once it is gone.
    long read(size_t want, std::string* out)
    {
        out->clear();
        if (slots.empty())
            return writers ? -EAGAIN : 0;
        while (want && !slots.empty()) {
            slot& s = slots.front();
            size_t n = std::min(want, s.bytes.size());
            *out += s.bytes.substr(0, n);
            s.bytes.erase(0, n);
            s.offset += unsigned(n);
            want -= n;
            // A packet ends the read, and whatever was not asked for is dropped with its slot.
            if (!s.merge && packet) {
                slots.pop_front();
                break;
            }
            if (s.bytes.empty())
                slots.pop_front();
        }
        return long(out->size());
    }
    long resize(unsigned long arg)
    {
        // The rounding is the kernel's own function, so the model checks the slot rules and not
        // the rounding. 12288 becomes 16384, four slots.
        unsigned size = round_pipe_size(arg);
        if (!size)
            return -EINVAL;
        // Slots in use are compared, not bytes: two slots of one byte each still do not fit in a
        // one-page pipe.
        if (size / 4096 < slots.size())
            return -EBUSY;
        limit = size / 4096;
        return size;
    }
};

TEST_F(Pipes, RandomRunsMatchTheSlotModel)
{
    // The fixed seed gives the same steps each time, so the run and step in a failure message can
    // be reached again.
    std::mt19937 rng(20261228);
    // The sizes sit around the edges of the rules: just below, at and above a page, remainders
    // that can merge, and one byte more than a default pipe holds.
    const size_t sizes[] = {1, 100, 904, 4095, 4096, 4097, 5000, 65537};
    const unsigned long resizes[] = {1, 4096, 8192, 12288, 65536, 65537, 131072};
    unsigned long pages_before = pipe_pages();
    for (int run = 0; run < 24; run++) {
        model_pipe model;
        model.packet = run % 3 == 2;
        auto [r, w] = make_pipe(int(O_NONBLOCK | (model.packet ? O_DIRECT : 0)));
        unsigned seed = 0;
        int steps = 60;
        bool closed = false;
        for (int step = 0; step < steps && !closed; step++) {
            // Of ten values four write, four read and one resizes. The last closes an end one time
            // in four and otherwise only goes on to the count check.
            unsigned op = rng() % 10;
            std::string where = "run " + std::to_string(run) + " step " + std::to_string(step);
            if (op < 4) {
                std::string data = pattern(sizes[rng() % std::size(sizes)], ++seed);
                long expect = model.write(data);
                long got = write_fd(w, data);
                ASSERT_EQ(got, expect) << where << " write " << data.size();
            } else if (op < 8) {
                size_t want = sizes[rng() % std::size(sizes)];
                // Both strings start empty because read_fd leaves its output alone when nothing is
                // read, while the model clears its own.
                std::string mine, theirs;
                long expect = model.read(want, &mine);
                long got = read_fd(r, want, &theirs);
                ASSERT_EQ(got, expect) << where << " read " << want;
                ASSERT_EQ(theirs, mine) << where;
            } else if (op == 8) {
                unsigned long arg = resizes[rng() % std::size(resizes)];
                long expect = model.resize(arg);
                ASSERT_EQ(call(sys_fcntl, unsigned(w), F_SETPIPE_SZ, arg), expect) << where << " resize " << arg;
                // Checked after a refused resize too: model.limit is then unchanged, and so must
                // the charge be.
                ASSERT_EQ(pipe_pages(), pages_before + model.limit) << where;
            } else if (rng() % 4 == 0) {
                // One end goes; the run ends with what the other end sees.
                if (rng() % 2) {
                    close(r);
                    model.readers = false;
                    ASSERT_EQ(write_fd(w, "tail"), -EPIPE) << where;
                    EXPECT_TRUE(sigpipe_pending());
                    // Cleared so that a later run's SIGPIPE check cannot pass on this one.
                    clear_signals();
                } else {
                    close(w);
                    model.writers = false;
                    std::string mine, theirs;
                    long got;
                    // One read may not drain the pipe: it can hold 131072 bytes, and in packet
                    // mode each read takes a single packet. The model is read in step until the
                    // real end reports end of file.
                    while ((got = read_fd(r, 70000, &theirs)) > 0) {
                        ASSERT_EQ(got, model.read(70000, &mine)) << where;
                        ASSERT_EQ(theirs, mine) << where;
                    }
                    ASSERT_EQ(got, 0) << where;
                    EXPECT_EQ(model.queued(), 0u);
                }
                closed = true;
                break;
            }
            int n = -1;
            ASSERT_EQ(fionread(r, &n), 0);
            ASSERT_EQ(size_t(n), model.queued()) << where;
        }
        // The loop walks a copy because close removes each number from fds. An end closed during
        // the run is no longer listed.
        for (int fd : std::vector<int>(fds))
            close(fd);
        ASSERT_EQ(pipe_pages(), pages_before) << "run " << run;
    }
}

}  // namespace

namespace {

using namespace orvek;
using pipetest::PipeTest;

using PipeSendfile = PipeTest;

TEST_F(PipeSendfile, FileDataMovesIntoAPipe)
{
    ASSERT_EQ(creat("/data"), 0);
    int err = 0;
    file* f = open("/data", O_RDWR, &err);
    ASSERT_NE(f, nullptr);
    loff_t pos = 0;
    std::string text(6000, 's');
    text[0] = 'B';
    text[5999] = 'E';
    ASSERT_EQ(kernel_write(f, text.data(), text.size(), &pos), 6000);
    // kernel_write advanced pos and not the file's own position, but sendfile is called with a
    // null offset and starts from f_pos.
    f->f_pos = 0;
    int in = install(f);
    auto [r, w] = make_pipe();
    EXPECT_EQ(call(sys_sendfile64, unsigned(w), unsigned(in), 0, 6000), 6000);
    std::string got, all;
    // The length test comes first, because the write end is still open and a read of the drained
    // pipe would block.
    while (all.size() < text.size() && read_fd(r, 8192, &got) > 0)
        all += got;
    EXPECT_EQ(all, text);
    close(r);
    // The first transfer left the position at the end of the file. Without the rewind there would
    // be nothing to send, and the missing reader would not be noticed.
    f->f_pos = 0;
    EXPECT_EQ(call(sys_sendfile64, unsigned(w), unsigned(in), 0, 10), -EPIPE);
    EXPECT_TRUE(sigpipe_pending());
}

}  // namespace

namespace {

using namespace orvek;
using pipetest::PipeTest;

using PipeMemory = PipeTest;

TEST_F(PipeMemory, FaultsCountOnlyWhatMoved)
{
    auto [r, w] = make_pipe(int(O_NONBLOCK));
    // Nothing readable at the source: nothing written.
    EXPECT_EQ(call(sys_write, unsigned(w), HOLE, 100), -EFAULT);
    // A source that ends in the middle: the whole first page arrives.
    std::string page = pattern(4096, 11);
    // The page is the last one before HOLE, so an 8192-byte write from there has a readable first
    // half and an unmapped second half.
    put_bytes(HOLE - 4096, page.data(), page.size());
    EXPECT_EQ(call(sys_write, unsigned(w), HOLE - 4096, 8192), 4096);
    int n = 0;
    EXPECT_EQ(fionread(r, &n), 0);
    EXPECT_EQ(n, 4096);
    // A destination that cannot be written: the data stays for the next read.
    EXPECT_EQ(call(sys_read, unsigned(r), HOLE, 100), -EFAULT);
    std::string got;
    // The failed read must not have consumed anything, so the page comes back complete.
    EXPECT_EQ(read_fd(r, 8192, &got), 4096);
    EXPECT_EQ(got, page);
}

TEST_F(PipeMemory, AReleasedPageIsKeptForTheNextWrite)
{
    auto [r, w] = make_pipe();
    pipe_info* pipe = get_pipe_info(file_at(r), false);
    EXPECT_EQ(write_fd(w, pattern(4096, 12)), 4096);
    // Noted before the read, which moves tail past this slot.
    struct page* first = pipe_slot(pipe, pipe->tail)->page;
    std::string got;
    EXPECT_EQ(read_fd(r, 4096, &got), 4096);
    EXPECT_EQ(pipe->spare_page, first);
    EXPECT_EQ(write_fd(w, "again"), 5);
    EXPECT_EQ(pipe->spare_page, nullptr);
    // The write went to the next slot, as the first was released, yet that slot holds the same
    // page: it was taken from spare_page, which is now null.
    EXPECT_EQ(pipe_slot(pipe, pipe->tail)->page, first);
}

}  // namespace
