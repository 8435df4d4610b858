// splice, tee and vmsplice through their system calls: file to pipe to file
// moves of odd sizes, the pipe-side waits, pipe-to-pipe moves, duplication,
// user pages in pipes, the error table, and sendfile and copy_file_range
// over the engine.
#include <algorithm>

#include "splice_support.h"

namespace {

using namespace orvek;
using splicetest::pattern;
using Splice = splicetest::SpliceTest;

// ---- File to pipe to file ----------------------------------------------------------------

TEST_F(Splice, FileThroughPipeToFileKeepsEveryByte)
{
    // Sizes and offsets sit on or one byte beside a page boundary, so slots start and end part way
    // through a page. The row {4097, 4095, 1} reads bytes 4095 to 8191: the last byte of page 0,
    // then page 1 whole. The rows of 65537 and 100001 bytes exceed the 65536 a default pipe holds
    // and force the outer loop round again.
    struct {
        size_t size;
        loff_t in_off;
        loff_t out_off;
    } cases[] = {
        {1, 0, 0},       {4095, 1, 0},     {4096, 0, 4095},  {4097, 4095, 1},
        {10000, 5000, 3}, {65537, 17, 4096}, {100001, 4099, 77},
    };
    // Incremented while the source is built, before the names are, so the first case uses /in1 and
    // /out1, and no two cases share a file or a pattern.
    unsigned seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes from " << c.in_off << " to " << c.out_off);
        // The source runs 123 bytes past the range, so a transfer has to stop at the requested
        // length and not at the end of the file.
        const std::string src = pattern(size_t(c.in_off) + c.size + 123, ++seed);
        const int in = make_file("/in" + std::to_string(seed), src);
        const int out = make_file("/out" + std::to_string(seed), "");
        auto [r, w] = make_pipe();
        loff_t in_off = c.in_off, out_off = c.out_off;
        size_t moved = 0;
        while (moved < c.size) {
            // The pipe is empty at this point in each round. That matters because flags are 0 and
            // this task is also the reader: a full pipe would put it to sleep with nobody left to
            // drain it.
            long got = splice(in, &in_off, w, nullptr, c.size - moved, 0);
            ASSERT_GT(got, 0);
            // A default pipe takes at most 16 pages at once.
            EXPECT_LE(got, 16 * 4096);
            size_t drained = 0;
            // A splice out may move less than asked, so repeat until the whole batch has left the
            // pipe; bytes left behind would take slots from the next fill.
            while (drained < size_t(got)) {
                long put = splice(r, nullptr, out, &out_off, size_t(got) - drained, 0);
                ASSERT_GT(put, 0);
                drained += size_t(put);
            }
            moved += size_t(got);
        }
        // The offsets advance by what was moved, summed over the rounds: 10000 bytes from 5000 end
        // at 15000 on the input side and, written from 3, at 10003 on the output side.
        EXPECT_EQ(in_off, c.in_off + loff_t(c.size));
        EXPECT_EQ(out_off, c.out_off + loff_t(c.size));
        EXPECT_EQ(file_at(in)->f_pos, 0) << "an offset pointer leaves the file position";
        EXPECT_EQ(file_at(out)->f_pos, 0);
        const std::string got = contents(out);
        // The output began empty, so its size is the starting offset plus the data: 4096 bytes
        // written at 4095 give 8191, the first 4095 of them zeros.
        ASSERT_EQ(got.size(), size_t(c.out_off) + c.size);
        EXPECT_EQ(got.substr(0, size_t(c.out_off)), std::string(size_t(c.out_off), '\0')) << "a hole before";
        EXPECT_TRUE(got.substr(size_t(c.out_off)) == src.substr(size_t(c.in_off), c.size));
        close(r);
        close(w);
    }
}

// Null offset pointers on both sides make each call continue from where the last one left the file
// position, so the order of the calls fixes the expected counts.
TEST_F(Splice, WithoutOffsetsTheFilePositionsMove)
{
    const std::string src = pattern(9000, 3);
    const int in = make_file("/in", src);
    const int out = make_file("/out", "");
    auto [r, w] = make_pipe();
    EXPECT_EQ(splice(in, nullptr, w, nullptr, 5000, 0), 5000);
    EXPECT_EQ(file_at(in)->f_pos, 5000);
    EXPECT_EQ(splice(in, nullptr, w, nullptr, 100000, 0), 4000) << "the end of the file";
    EXPECT_EQ(splice(in, nullptr, w, nullptr, 100, 0), 0) << "nothing past the end";
    // The pipe now holds 5000 + 4000 bytes in a handful of slots, well under 16, so one call can
    // take them together.
    EXPECT_EQ(splice(r, nullptr, out, nullptr, 9000, 0), 9000);
    EXPECT_EQ(file_at(out)->f_pos, 9000);
    EXPECT_TRUE(contents(out) == src);
}

// Looks into the pipe's slots directly and compares them with the file's page cache, then changes
// the file to prove that both see the same memory.
TEST_F(Splice, FileToPipeSlotsHoldThePageCachePages)
{
    const std::string src = pattern(3 * 4096, 4);
    const int in = make_file("/in", src);
    auto [r, w] = make_pipe();
    loff_t off = 100;
    // Bytes 100 to 8291 are wanted: 3996 from page 0, 4096 from page 1 and 100 from page 2, which
    // add up to 8192.
    ASSERT_EQ(splice(in, &off, w, nullptr, 2 * 4096, 0), 2 * 4096);
    pipe_info* p = pipe_of(w);
    // Asserted and not just expected, because the loop below looks at three slots counted from the
    // tail.
    ASSERT_EQ(pipe_occupancy(p->head, p->tail), 3u) << "from 100: a part page, a page, a part page";
    address_space* mapping = file_at(in)->f_mapping;
    const u32 offsets[] = {100, 0, 0};
    const u32 lens[] = {4096 - 100, 4096, 100};
    for (u32 i = 0; i < 3; i++) {
        pipe_buf* buf = pipe_slot(p, p->tail + i);
        // A plain lookup that does not create: it fails if the page is not cached. It takes a
        // reference, which the folio_put at the end of the loop body gives back.
        folio* fo = __filemap_get_folio(mapping, i, 0, gfp_t{});
        ASSERT_FALSE(IS_ERR(fo));
        EXPECT_EQ(buf->page, folio_page(fo, 0)) << "slot " << i << " holds the cached page itself";
        EXPECT_EQ(buf->ops, &page_cache_pipe_buf_ops);
        EXPECT_EQ(buf->offset, offsets[i]);
        EXPECT_EQ(buf->len, lens[i]);
        folio_put(fo);
    }
    // A later change of the file shows through the slot: no copy was made.
    loff_t pos = 200;
    // The pipe's data starts at file offset 100, so a write at file offset 200 must appear 100
    // bytes into what is read from the pipe.
    ASSERT_EQ(kernel_write(file_at(in), "XYZ", 3, &pos), 3);
    std::string got;
    ASSERT_EQ(read_fd(r, 200, &got), 200);
    EXPECT_EQ(got.substr(100, 3), "XYZ");
    EXPECT_EQ(got.substr(0, 100), src.substr(100, 100));
}

// ---- The pipe side ---------------------------------------------------------------------------

TEST_F(Splice, NonBlockingOnAFullOrEmptyPipe)
{
    const int f = make_file("/f", pattern(8192, 5));
    {
        // Empty with a writer: nothing to wait for without blocking.
        auto [r, w] = make_pipe();
        // The pipe is empty but w is still open, so data could yet arrive and the answer is
        // -EAGAIN. Once w is closed the same call reports the end instead, with or without the
        // flag.
        EXPECT_EQ(splice(r, nullptr, f, nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN);
        close(w);
        EXPECT_EQ(splice(r, nullptr, f, nullptr, 10, SPLICE_F_NONBLOCK), 0) << "no writers: the end";
        EXPECT_EQ(splice(r, nullptr, f, nullptr, 10, 0), 0);
    }
    {
        // Full: 16 slots of one page each.
        auto [r, w] = make_pipe();
        // Each write fills a whole page and leaves no room to merge, so sixteen of them use up the
        // sixteen slots.
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(write_fd(w, std::string(4096, char('a' + i))), 4096);
        loff_t off = 0;
        EXPECT_EQ(splice(f, &off, w, nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN);
        EXPECT_EQ(off, 0);
        std::string got;
        // Reading exactly one page empties the oldest slot and frees it; a shorter read would
        // leave the slot in use and the pipe still full.
        ASSERT_EQ(read_fd(r, 4096, &got), 4096);
        // Two pages are asked for and one fits. Having moved something, the call returns the short
        // count and not -EAGAIN.
        EXPECT_EQ(splice(f, &off, w, nullptr, 8192, SPLICE_F_NONBLOCK), 4096) << "one slot free";
        EXPECT_EQ(off, 4096);
    }
    {
        // O_NONBLOCK on the pipe means the same.
        auto [r, w] = make_pipe(O_NONBLOCK);
        // The call passes no flags here, so the refusal to wait comes from the pipe's own open
        // flags, first on the empty pipe and then on the full one.
        EXPECT_EQ(splice(r, nullptr, f, nullptr, 10, 0), -EAGAIN);
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(write_fd(w, std::string(4096, 'x')), 4096);
        loff_t off = 0;
        EXPECT_EQ(splice(f, &off, w, nullptr, 10, 0), -EAGAIN);
    }
}

// The spawned task writes after 30 ms, while this task is already asleep in splice on the empty
// pipe. w stays open throughout; without a writer the call would return 0 at once.
TEST_F(Splice, ABlockedSpliceWakesWhenDataArrives)
{
    const int f = make_file("/f", "");
    auto [r, w] = make_pipe();
    // The task is handed the file itself, so it needs no descriptor to write to the pipe.
    file* wf = file_at(w);
    spawn([wf] {
        sleep_ms(30);
        loff_t pos = 0;
        EXPECT_EQ(kernel_write(wf, "late", 4, &pos), 4);
    });
    loff_t off = 0;
    // 100 bytes are asked for and 4 come back: the splice returns with what has arrived and does
    // not wait for the rest.
    EXPECT_EQ(splice(r, nullptr, f, &off, 100, 0), 4);
    EXPECT_EQ(contents(f), "late");
}

// Closing the read end first makes the splice fail as a write to a broken pipe would, with both
// the error and SIGPIPE. The signal is cleared so that it does not stay pending.
TEST_F(Splice, IntoAPipeWithoutReaders)
{
    const int f = make_file("/f", "data");
    auto [r, w] = make_pipe();
    close(r);
    loff_t off = 0;
    EXPECT_EQ(splice(f, &off, w, nullptr, 4, 0), -EPIPE);
    EXPECT_TRUE(sigpipe_pending());
    clear_signals();
}

// ---- Checks --------------------------------------------------------------------------------

TEST_F(Splice, ErrorTable)
{
    const int f = make_file("/f", "abcdef");
    const int g = make_file("/g", "");
    const int wronly = make_file("/wo", "x", O_WRONLY);
    const int rdonly = make_file("/ro", "x", O_RDONLY);
    const int app = make_file("/app", "", O_WRONLY | O_APPEND);
    auto [r, w] = make_pipe();
    auto [r2, w2] = make_pipe();
    // Data waits in the first pipe so that rows reading from r fail on the check they name and not
    // on an empty pipe; the count is compared again after the table.
    ASSERT_EQ(write_fd(w, "pipe data"), 9);
    // Both offsets are valid user memory holding 0, so the -ESPIPE rows cannot fail on the pointer
    // instead.
    const unsigned long off_in = OFF_IN, off_out = OFF_OUT;
    put_val<loff_t>(off_in, 0);
    put_val<loff_t>(off_out, 0);
    // Each row holds raw system call arguments. For splice they are input, its offset pointer,
    // output, its offset pointer, length and flags; tee takes input, output, length and flags;
    // vmsplice takes the descriptor, segment array, segment count and flags. Some rows break two
    // rules at once to pin the order of the checks. Descriptors are cast to unsigned because an
    // int would be a narrowing conversion inside the braces.
    struct {
        const char* what;
        long (*fn)(pt_regs*);
        unsigned long a[6];
        long want;
    } cases[] = {
        {"length 0 comes before the flags", sys_splice, {unsigned(f), 0, unsigned(w), 0, 0, 0x10}, 0},
        {"flags 0x10", sys_splice, {unsigned(f), 0, unsigned(w), 0, 4, 0x10}, -EINVAL},
        {"no input", sys_splice, {99, 0, unsigned(w), 0, 4, 0}, -EBADF},
        {"no output", sys_splice, {unsigned(f), 0, 99, 0, 4, 0}, -EBADF},
        {"offset for the input pipe", sys_splice, {unsigned(r), off_in, unsigned(g), 0, 4, 0}, -ESPIPE},
        {"offset for the output pipe", sys_splice, {unsigned(f), 0, unsigned(w), off_out, 4, 0}, -ESPIPE},
        {"the same pipe", sys_splice, {unsigned(r), 0, unsigned(w), 0, 4, 0}, -EINVAL},
        {"offsets between pipes", sys_splice, {unsigned(r), off_in, unsigned(w2), 0, 4, 0}, -ESPIPE},
        {"neither a pipe", sys_splice, {unsigned(f), 0, unsigned(g), 0, 4, 0}, -EINVAL},
        {"appending output", sys_splice, {unsigned(r), 0, unsigned(app), 0, 4, 0}, -EINVAL},
        {"input not readable", sys_splice, {unsigned(wronly), 0, unsigned(w), 0, 4, 0}, -EBADF},
        {"output not writable", sys_splice, {unsigned(r), 0, unsigned(rdonly), 0, 4, 0}, -EBADF},
        {"pipe write end as input", sys_splice, {unsigned(w), 0, unsigned(g), 0, 4, 0}, -EBADF},
        {"offset not mapped", sys_splice, {unsigned(f), HOLE, unsigned(w2), 0, 4, 0}, -EFAULT},
        {"tee flags before length", sys_tee, {unsigned(r), unsigned(w2), 0, 0x10}, -EINVAL},
        {"tee length 0", sys_tee, {unsigned(r), unsigned(w2), 0, 0}, 0},
        {"tee of a file", sys_tee, {unsigned(f), unsigned(w2), 4, 0}, -EINVAL},
        {"tee into a file", sys_tee, {unsigned(r), unsigned(g), 4, 0}, -EINVAL},
        {"tee into the same pipe", sys_tee, {unsigned(r), unsigned(w), 4, 0}, -EINVAL},
        {"tee from a write end", sys_tee, {unsigned(w), unsigned(w2), 4, 0}, -EBADF},
        {"tee without a descriptor", sys_tee, {unsigned(r), 99, 4, 0}, -EBADF},
        {"vmsplice flags 0x10", sys_vmsplice, {unsigned(w), UMEM, 1, 0x10}, -EINVAL},
        {"vmsplice without a descriptor", sys_vmsplice, {99, UMEM, 1, 0}, -EBADF},
        {"vmsplice into a file", sys_vmsplice, {unsigned(g), UMEM, 1, 0}, -EBADF},
        {"vmsplice of no segments", sys_vmsplice, {unsigned(w), UMEM, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        // A mapped four-byte segment is set up again before each row, so the vmsplice rows meet a
        // valid array at UMEM. The other rows ignore it.
        put_segs(seg(UMEM + 0x100, 4));
        EXPECT_EQ(call(c.fn, c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5]), c.want) << c.what;
    }
    EXPECT_EQ(pending(r), 9) << "no failed call took pipe data";
    EXPECT_EQ(contents(g), "");
}

TEST_F(Splice, PositionalChecksOfTheFileSide)
{
    auto [r, w] = make_pipe();
    ASSERT_EQ(write_fd(w, "12345"), 5);
    const int out = make_file("/out", "0123456789abcdefghij");
    // Five bytes at offset 10: the offset advances, the file position stays.
    loff_t off = 10;
    // Bytes 10 to 14, "abcde", are overwritten in place; what follows them stays, so the file
    // keeps its length of 20.
    EXPECT_EQ(splice(r, nullptr, out, &off, 5, 0), 5);
    EXPECT_EQ(off, 15);
    EXPECT_EQ(file_at(out)->f_pos, 0);
    EXPECT_EQ(contents(out), "012345678912345fghij");

    // A file without positional access takes no offset.
    ASSERT_EQ(write_fd(w, "more"), 4);
    file* of = file_at(out);
    // The mode bit is taken away on the open file itself, which leaves it writable but not at a
    // given offset. It is put back after the call.
    of->f_mode &= ~FMODE_PWRITE;
    off = 0;
    EXPECT_EQ(splice(r, nullptr, out, &off, 4, 0), -EINVAL);
    of->f_mode |= FMODE_PWRITE;
    const int in = make_file("/in", "abc");
    file_at(in)->f_mode &= ~FMODE_PREAD;
    off = 0;
    EXPECT_EQ(splice(in, &off, w, nullptr, 3, 0), -EINVAL);
    file_at(in)->f_mode |= FMODE_PREAD;
    // The four bytes of "more" are still there: the first refused call took nothing from the pipe
    // and the second added nothing.
    EXPECT_EQ(pending(r), 4);
}

// Each end of a pipe is its own open file with its own bit, so using w leaves r's bit set until r
// itself is used.
TEST_F(Splice, SplicingClearsThePipesNoWaitBit)
{
    // The vmsplice below needs user memory at UMEM for its segment array and its buffer.
    use_address_space();
    const int f = make_file("/f", "abc");
    auto [r, w] = make_pipe();
    // Both bits are known to be set first, otherwise finding them clear later would prove nothing.
    ASSERT_TRUE(file_at(w)->f_mode & FMODE_NOWAIT);
    ASSERT_TRUE(file_at(r)->f_mode & FMODE_NOWAIT);
    // Cleared even when the call fails later.
    loff_t off = 0;
    EXPECT_EQ(splice(r, nullptr, 99, nullptr, 3, 0), -EBADF);
    EXPECT_TRUE(file_at(r)->f_mode & FMODE_NOWAIT) << "no output descriptor: checked before";
    EXPECT_EQ(splice(f, &off, w, nullptr, 3, SPLICE_F_NONBLOCK), 3);
    EXPECT_FALSE(file_at(w)->f_mode & FMODE_NOWAIT);
    EXPECT_TRUE(file_at(r)->f_mode & FMODE_NOWAIT);
    put_segs(seg(UMEM + 0x100, 3));
    // On a read end vmsplice copies out. The three bytes spliced in above are waiting, so the call
    // does not sleep.
    EXPECT_EQ(call(sys_vmsplice, unsigned(r), UMEM, 1, 0), 3);
    EXPECT_FALSE(file_at(r)->f_mode & FMODE_NOWAIT);
}

// ---- Between pipes -------------------------------------------------------------------------

TEST_F(Splice, PipeToPipeMovesWholeSlotsAndSharesPartOfOne)
{
    auto [r1, w1] = make_pipe();
    auto [r2, w2] = make_pipe();
    ASSERT_EQ(write_fd(w1, std::string(100, 'a')), 100);
    ASSERT_EQ(write_fd(w1, std::string(5000, 'b')), 5000);  // 'a'+'b' slot, then 'b'
    // Counted and not written as a number: what matters is that taking part of a slot leaves as
    // many slots as before.
    const unsigned slots = occupancy(r1);
    // Less than the first slot: only that many bytes, the rest stays.
    EXPECT_EQ(splice(r1, nullptr, w2, nullptr, 30, 0), 30);
    EXPECT_EQ(pending(r1), 5070);
    EXPECT_EQ(occupancy(r1), slots);
    EXPECT_EQ(occupancy(r2), 1u);
    pipe_info* p2 = pipe_of(r2);
    // The slot in the second pipe ends after 30 bytes, but the same page goes on with data the
    // first pipe still has to deliver. Appending there would overwrite that data, so merging must
    // be off.
    EXPECT_FALSE(pipe_slot(p2, p2->tail)->flags & PIPE_BUF_CAN_MERGE);
    // A small write cannot be merged into the shared slot.
    ASSERT_EQ(write_fd(w2, "z"), 1);
    EXPECT_EQ(occupancy(r2), 2u);
    std::string got;
    ASSERT_EQ(read_fd(r2, 100, &got), 31);
    EXPECT_EQ(got, std::string(30, 'a') + "z");

    // The rest moves slot by slot.
    EXPECT_EQ(splice(r1, nullptr, w2, nullptr, 1 << 20, 0), 5070);
    EXPECT_EQ(occupancy(r1), 0u);
    ASSERT_EQ(read_fd(r2, 10000, &got), 5070);
    EXPECT_EQ(got, std::string(70, 'a') + std::string(5000, 'b'));

    // Nothing to move: no writers means the end, a writer and no wait -EAGAIN.
    EXPECT_EQ(splice(r1, nullptr, w2, nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN);
    close(w1);
    EXPECT_EQ(splice(r1, nullptr, w2, nullptr, 10, 0), 0);
}

// The input has data, so the result depends on the output side alone: first full with a reader,
// then full with none.
TEST_F(Splice, PipeToAFullPipe)
{
    auto [r1, w1] = make_pipe();
    auto [r2, w2] = make_pipe();
    ASSERT_EQ(write_fd(w1, "abc"), 3);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(write_fd(w2, std::string(4096, 'x')), 4096);
    EXPECT_EQ(splice(r1, nullptr, w2, nullptr, 3, SPLICE_F_NONBLOCK), -EAGAIN);
    EXPECT_EQ(pending(r1), 3);
    close(r2);
    // The second pipe is still full, yet the call does not sleep for room without
    // SPLICE_F_NONBLOCK: with r2 gone nobody could ever make any, so it fails at once.
    EXPECT_EQ(splice(r1, nullptr, w2, nullptr, 3, 0), -EPIPE);
    EXPECT_TRUE(sigpipe_pending());
    clear_signals();
}

TEST_F(Splice, TeeDuplicatesWithoutConsuming)
{
    auto [r1, w1] = make_pipe();
    auto [r2, w2] = make_pipe();
    // Two full pages and a short tail. A full page has no room for the next write, so each string
    // gets its own slot, and 4096 + 4096 + 1000 gives the 9192 expected below.
    const std::string a = pattern(4096, 1), b = pattern(4096, 2), c = pattern(1000, 3);
    ASSERT_EQ(write_fd(w1, a), 4096);
    ASSERT_EQ(write_fd(w1, b), 4096);
    ASSERT_EQ(write_fd(w1, c), 1000);
    ASSERT_EQ(occupancy(r1), 3u);
    EXPECT_EQ(tee(r1, w2, 1 << 20, 0), 9192);
    EXPECT_EQ(occupancy(r2), 3u);
    EXPECT_EQ(pending(r1), 9192) << "the input is unchanged";
    std::string one, two;
    // Both pipes are read dry here, which also leaves them empty for the partial tee that follows.
    ASSERT_EQ(read_fd(r1, 20000, &one), 9192);
    ASSERT_EQ(read_fd(r2, 20000, &two), 9192);
    EXPECT_TRUE(one == a + b + c);
    EXPECT_TRUE(two == one);

    // A partial tee limits the last slot.
    ASSERT_EQ(write_fd(w1, "0123456789"), 10);
    // The copy's slot is cut to four bytes while the original keeps its ten.
    EXPECT_EQ(tee(r1, w2, 4, 0), 4);
    ASSERT_EQ(read_fd(r2, 100, &two), 4);
    EXPECT_EQ(two, "0123");
    EXPECT_EQ(pending(r1), 10);

    // Empty input: -EAGAIN without waiting, 0 once the writers are gone.
    ASSERT_EQ(read_fd(r1, 100, &one), 10);
    EXPECT_EQ(tee(r1, w2, 4, SPLICE_F_NONBLOCK), -EAGAIN);
    close(w1);
    EXPECT_EQ(tee(r1, w2, 4, 0), 0);
}

// ---- vmsplice ------------------------------------------------------------------------------

TEST_F(Splice, VmspliceMapsUserPagesIntoThePipe)
{
    use_address_space();
    auto [r, w] = make_pipe();
    const std::string a = pattern(100, 7), b = pattern(100, 8);
    // The second segment straddles a page boundary.
    put_bytes(UMEM + 0x1000, a.data(), 100);
    // From 0x2fd0 there are 48 bytes to the page end at 0x3000, so the segment splits into 48 and
    // 52 bytes and takes two slots.
    put_bytes(UMEM + 0x2fd0, b.data(), 100);
    put_segs(seg(UMEM + 0x1000, 100), seg(UMEM + 0x2fd0, 100));
    EXPECT_EQ(call(sys_vmsplice, unsigned(w), UMEM, 2, 0), 200);
    EXPECT_EQ(occupancy(r), 3u) << "a page, and the two pages of the second segment";
    pipe_info* p = pipe_of(r);
    for (u32 i = p->tail; i != p->head; i++) {
        EXPECT_EQ(pipe_slot(p, i)->ops, &user_page_pipe_buf_ops);
        // No flags at all: the slot is neither a gift nor open to merging, so a later write to the
        // pipe cannot append into the user's page.
        EXPECT_EQ(pipe_slot(p, i)->flags, 0u);
    }
    // The slot references the user page: a change before the read shows.
    put_bytes(UMEM + 0x1000, "!", 1);
    std::string got;
    ASSERT_EQ(read_fd(r, 1000, &got), 200);
    EXPECT_EQ(got, "!" + a.substr(1) + b);

    // A gift marks every slot.
    put_segs(seg(UMEM + 0x1000, 100));
    // The read above emptied the pipe, so this one page is the slot at the tail.
    EXPECT_EQ(call(sys_vmsplice, unsigned(w), UMEM, 1, SPLICE_F_GIFT), 100);
    EXPECT_TRUE(pipe_slot(p, p->tail)->flags & PIPE_BUF_GIFT);
    // A gifted user page may be stolen only when the pipe holds it alone;
    // the process still maps this one.
    EXPECT_FALSE(pipe_buf_try_steal(p, pipe_slot(p, p->tail)));
}

// The same system call as on the write end, but here the segments are the destination and the
// pipe's bytes are copied into them and consumed.
TEST_F(Splice, VmspliceOnTheReadEndCopiesOut)
{
    use_address_space();
    auto [r, w] = make_pipe();
    const std::string data = pattern(6000, 9);
    ASSERT_EQ(write_fd(w, data), 6000);
    // Two segments, the first crossing a page boundary.
    put_segs(seg(UMEM + 0x1f00, 300), seg(UMEM + 0x5000, 5000));
    EXPECT_EQ(call(sys_vmsplice, unsigned(r), UMEM, 2, 0), 5300);
    std::string a(300, '\0'), b(5000, '\0');
    get_bytes(UMEM + 0x1f00, a.data(), 300);
    get_bytes(UMEM + 0x5000, b.data(), 5000);
    EXPECT_TRUE(a + b == data.substr(0, 5300));
    EXPECT_EQ(pending(r), 700);
    // A slot whose bytes do not all reach user memory is not consumed.
    put_segs(seg(UMEM + 0x1000, 100), seg(HOLE, 100));
    // The first segment is mapped and could take 100 bytes, but the second is not, so the call
    // fails as a whole and the 700 bytes stay readable.
    EXPECT_EQ(call(sys_vmsplice, unsigned(r), UMEM, 2, 0), -EFAULT);
    EXPECT_EQ(pending(r), 700);
    // An empty pipe with a writer: -EAGAIN only without waiting.
    ASSERT_EQ(read_fd(r, 700, nullptr), 700);
    put_segs(seg(UMEM + 0x1000, 100));
    EXPECT_EQ(call(sys_vmsplice, unsigned(r), UMEM, 1, SPLICE_F_NONBLOCK), -EAGAIN);
}

TEST_F(Splice, VmspliceIntoAFullPipe)
{
    use_address_space();
    auto [r, w] = make_pipe();
    for (int i = 0; i < 15; i++)
        ASSERT_EQ(write_fd(w, std::string(4096, 'x')), 4096);
    // Three pages wanted, one slot left: one page goes in.
    put_segs(seg(UMEM + 0x1000, 3 * 4096));
    EXPECT_EQ(call(sys_vmsplice, unsigned(w), UMEM, 1, 0), 4096);
    // The page that went in took the last slot. The flag is needed here, since nothing is reading
    // and a waiting call would not return.
    EXPECT_EQ(call(sys_vmsplice, unsigned(w), UMEM, 1, SPLICE_F_NONBLOCK), -EAGAIN);
}

// ---- sendfile and copy_file_range over the engine --------------------------------------------

TEST_F(Splice, SendfileAndCopyFileRangeBetweenTmpfsFiles)
{
    const std::string src = pattern(70000, 11);
    const int in = make_file("/in", src);
    const int out = make_file("/out", "");
    // sendfile from 4095, 50001 bytes: more than the private pipe holds.
    put_val<long>(OFF_IN, 4095);
    // The output descriptor comes first in sendfile. The input position is kept in user memory at
    // OFF_IN, while the output goes to the file's own position, which therefore moves to 50001.
    EXPECT_EQ(call(sys_sendfile, unsigned(out), unsigned(in), OFF_IN, 50001), 50001);
    EXPECT_EQ(get_val<long>(OFF_IN), 4095 + 50001);
    EXPECT_EQ(file_at(out)->f_pos, 50001);
    EXPECT_TRUE(contents(out) == src.substr(4095, 50001));
    // The pipe stays attached to the task after the call, so bytes left in it could leak into a
    // later transfer.
    ASSERT_NE(current->splice_pipe, nullptr);
    EXPECT_TRUE(pipe_empty(current->splice_pipe->head, current->splice_pipe->tail)) << "emptied after";

    // copy_file_range to another file at an odd offset.
    const int out2 = make_file("/out2", "");
    put_val<loff_t>(OFF_IN, 1);
    put_val<loff_t>(OFF_OUT, 4097);
    // Both positions come from user memory and both are written back: 1 + 12345 on the input side
    // and 4097 + 12345 on the output side.
    EXPECT_EQ(call(sys_copy_file_range, unsigned(in), OFF_IN, unsigned(out2), OFF_OUT, 12345, 0), 12345);
    EXPECT_EQ(get_val<loff_t>(OFF_IN), 12346);
    EXPECT_EQ(get_val<loff_t>(OFF_OUT), 4097 + 12345);
    const std::string got = contents(out2);
    ASSERT_EQ(got.size(), size_t(4097 + 12345));
    EXPECT_TRUE(got.substr(4097) == src.substr(1, 12345));

    // Past the end of the input: short, then nothing.
    put_val<loff_t>(OFF_IN, 69990);
    put_val<loff_t>(OFF_OUT, 0);
    // Ten bytes remain from 69990 in a file of 70000. The call stores 70000 back at OFF_IN, so
    // repeating it unchanged starts at the end and returns 0.
    EXPECT_EQ(call(sys_copy_file_range, unsigned(in), OFF_IN, unsigned(out2), OFF_OUT, 100, 0), 10);
    EXPECT_EQ(call(sys_copy_file_range, unsigned(in), OFF_IN, unsigned(out2), OFF_OUT, 100, 0), 0);
    // The output still holds the longer result of the previous copy, so the comparison is limited
    // to the ten bytes just written.
    EXPECT_EQ(contents(out2).substr(0, 10), src.substr(69990));
}

TEST_F(Splice, SendfileIntoAPipe)
{
    const std::string src = pattern(5000, 12);
    const int in = make_file("/in", src);
    auto [r, w] = make_pipe();
    // A null offset makes sendfile use and advance the input's file position. The 5000 bytes fit
    // in the pipe, so the call can finish before anything reads from it.
    EXPECT_EQ(call(sys_sendfile, unsigned(w), unsigned(in), 0, 6000), 5000);
    EXPECT_EQ(file_at(in)->f_pos, 5000);
    std::string got;
    ASSERT_EQ(read_fd(r, 6000, &got), 5000);
    EXPECT_TRUE(got == src);
}

}  // namespace
