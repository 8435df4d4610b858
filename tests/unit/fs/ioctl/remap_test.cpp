// Clone and dedupe of file ranges through FICLONE, FICLONERANGE and
// FIDEDUPERANGE: the checks before a file system's remap_file_range, the
// generic preparation it calls (alignment, the ends of the files, overlap,
// the comparison of the contents) and the per-destination results.
#include <algorithm>
#include <iterator>

#include "ioctl_support.h"

namespace {

using namespace orvek;
using namespace ioctltest;
using rangefs::st;

// Bytes that differ from page to page and from one file to the next.
std::string pattern(size_t n, char seed = 'a')
{
    std::string s(n, '\0');
    // Neighbouring bytes differ because 7 and 23 share no factor, and each new page moves the
    // sequence on by (7 * 4096 + 1) % 23 = 15 places, so a copy taken from the wrong page shows.
    // With the default seed the bytes run from 'a' to 'w'.
    for (size_t i = 0; i < n; ++i)
        s[i] = char(seed + (i * 7 + i / 4096) % 23);
    return s;
}

class Clone : public IoctlFiles {
protected:
    // The source descriptor travels inside the record, while the destination is the descriptor the
    // ioctl is called on. Each call overwrites the record at UMEM, so it has to come right before
    // the ioctl that reads it.
    static void put_range(s64 src_fd, u64 src_offset, u64 src_length, u64 dest_offset)
    {
        file_clone_range r = {src_fd, src_offset, src_length, dest_offset};
        put_val(UMEM, r);
    }
};

// Runs FICLONE once per row, each row with one thing wrong, and uses the call count of remap to
// tell who refused: 0 means a check ahead of the file system, 1 means the preparation that remap
// calls. A good clone over the same destination follows, to show that the descriptors themselves
// were usable.
TEST_F(Clone, TheChecksBeforeTheFileSystemComeInOrder)
{
    const std::string data = pattern(8192);
    const int src = make_fd(ra, "s", O_RDWR, data);
    // 'z' lies outside the 'a' to 'w' of pattern, so any byte cloned by mistake is visible in this
    // file.
    const int dst = make_fd(ra, "d", O_RDWR, std::string(8192, 'z'));
    const int other_sb = make_fd(rb, "o", O_RDWR, "other");
    const int tmp_src = make_fd(nullptr, "t1", O_RDWR, data);
    // Both files sit on the same mount, so the test for different file systems passes and
    // -EOPNOTSUPP is what remains to be reported.
    const int tmp_dst = make_fd(nullptr, "t2", O_RDWR, "");
    const int rdonly = make_fd(ra, "r", O_RDONLY, "");
    const int append = make_fd(ra, "a", O_WRONLY | O_APPEND, "");
    const int wronly = make_fd(ra, "w", O_WRONLY, data);
    file* dir = open_at(ra, ".", O_RDONLY | O_DIRECTORY);
    ASSERT_NE(dir, nullptr);
    const int dirfd = install(dir);
    const int tail = make_fd(ra, "tail", O_RDWR, data.substr(0, 5000));
    const int swap = make_fd(ra, "swap", O_RDWR, data);
    inode_at(swap)->i_flags |= S_SWAPFILE;

    struct row {
        const char* what;
        int dst, src;
        long expected;
        int remap_calls;
    };
    // The directory's descriptor is open for reading only, so -EBADF would fit it too; -EISDIR
    // shows that the file type is looked at first. The tail row clones 5000 bytes, which end
    // inside the second block, while the destination goes on to 8192: sharing that block would
    // replace bytes 5000 to 8191, hence -EINVAL.
    const row rows[] = {
        {"source on another file system", dst, other_sb, -EXDEV, 0},
        {"destination on another file system", other_sb, src, -EXDEV, 0},
        {"a file system that cannot share ranges", tmp_dst, tmp_src, -EOPNOTSUPP, 0},
        {"a directory", dirfd, src, -EISDIR, 0},
        {"a read-only destination", rdonly, src, -EBADF, 0},
        {"an append-only destination", append, src, -EBADF, 0},
        {"a source not open for reading", dst, wronly, -EBADF, 0},
        {"a source that is not open", dst, 99, -EBADF, 0},
        {"a swap file", dst, swap, -ETXTBSY, 1},
        {"a partial last block into the middle of the destination", dst, tail, -EINVAL, 1},
    };
    // Read after the files are opened, so that whatever they hold on the mount is part of the
    // baseline. A refused clone has to bring the count back to this value.
    const int writers = real_mount(ra)->mnt_writers;
    for (const row& r : rows) {
        st.remap_calls = 0;
        EXPECT_EQ(ioctl(r.dst, FICLONE, static_cast<unsigned long>(r.src)), r.expected) << r.what;
        EXPECT_EQ(real_mount(ra)->mnt_writers, writers) << r.what;
        EXPECT_EQ(st.remap_calls, r.remap_calls) << r.what;
    }
    inode_at(swap)->i_flags &= ~S_SWAPFILE;
    EXPECT_EQ(contents(ra, "d"), std::string(8192, 'z')) << "nothing was cloned";

    EXPECT_EQ(ioctl(dst, FICLONE, static_cast<unsigned long>(src)), 0);
    // A clone carries neither the dedupe flag nor the leave to shorten, unlike the requests in the
    // Dedupe tests.
    EXPECT_EQ(st.last_remap_flags, 0u);
    EXPECT_EQ(contents(ra, "d"), data);

    // The descriptor was opened for writing before the flag is set, so the refusal comes from the
    // inode's flag and not from the open mode.
    inode_at(dst)->i_flags |= S_IMMUTABLE;
    EXPECT_EQ(ioctl(dst, FICLONE, static_cast<unsigned long>(src)), -EPERM) << "immutable destination";
    inode_at(dst)->i_flags &= ~S_IMMUTABLE;
}

// The source holds 10000 bytes: two whole blocks of 4096 and a last one of 1808. A range has to
// start on a block boundary and end on one or at byte 10000, and one that reaches further is
// refused, not cloned short.
TEST_F(Clone, RangesMustBeAlignedInsideTheSourceAndApart)
{
    const std::string data = pattern(10000);
    const int src = make_fd(ra, "s", O_RDWR, data);
    struct row {
        const char* what;
        u64 src_offset, src_length, dest_offset;
        loff_t short_by;  // the file system clones this many bytes fewer
        bool same_file;
        long expected;
        loff_t length_used;  // the length the file system remapped; -1: not called
    };
    // Length 0 at offset 4096 becomes 10000 - 4096 = 5904. At offset 10000 it becomes 0 and
    // succeeds although that offset is unaligned. 0x7ffffffffffff000 + 0x2000 no longer fits a
    // signed 64-bit offset. The last row writes into the source and grows it to 12288 + 4096 =
    // 16384 bytes, so rows that count on the end at 10000 must stand before it.
    const row rows[] = {
        {"a negative source offset", u64(-4096), 4096, 0, 0, false, -EINVAL, -1},
        {"a negative length", 0, u64(-4096), 0, 0, false, -EINVAL, -1},
        {"a range past the largest offset", 0x7ffffffffffff000, 0x2000, 0, 0, false, -EINVAL, -1},
        {"an unaligned source offset", 100, 4096, 0, 0, false, -EINVAL, -1},
        {"an unaligned destination offset", 0, 4096, 100, 0, false, -EINVAL, -1},
        {"part of a block inside the source", 0, 5000, 0, 0, false, -EINVAL, -1},
        {"a source offset at its end", 12288, 4096, 0, 0, false, -EINVAL, -1},
        {"whole blocks", 4096, 4096, 8192, 0, false, 0, 4096},
        {"length 0 takes the rest", 4096, 0, 0, 0, false, 0, 5904},
        {"a partial last block at the source's end", 8192, 1808, 0, 0, false, 0, 1808},
        {"past the source's end is cut there", 8192, 4096, 0, 0, false, -EINVAL, -1},
        {"length 0 at the source's end", 10000, 0, 0, 0, false, 0, 0},
        {"length 0 beyond the source's end", 12288, 0, 0, 0, false, -EINVAL, -1},
        {"fewer bytes than asked", 0, 4096, 0, 1, false, -EINVAL, 4096},
        {"fewer bytes after length 0", 0, 0, 0, 1, false, 0, 10000},
        {"overlapping ranges of one file", 0, 8192, 4096, 0, true, -EINVAL, -1},
        {"apart in one file", 0, 4096, 12288, 0, true, 0, 4096},
    };
    for (const row& r : rows) {
        const int dst = r.same_file ? src : make_fd(ra, "d", O_RDWR, "");
        // With 1 here remap copies everything but answers one byte less. For a request of 4096 the
        // answer 4095 is an error; for length 0 there is no requested length to miss, so 9999
        // passes.
        st.clone_short_by = r.short_by;
        // remap stores the length only once its preparation has passed, so -1 afterwards also
        // covers a call that the preparation turned down.
        st.last_remap_len = -1;
        put_range(src, r.src_offset, r.src_length, r.dest_offset);
        EXPECT_EQ(ioctl(dst, FICLONERANGE, UMEM), r.expected) << r.what;
        EXPECT_EQ(st.last_remap_len, r.length_used) << r.what;
        if (!r.same_file && r.expected == 0 && r.length_used > 0) {
            const std::string out = contents(ra, "d");
            EXPECT_EQ(out.substr(r.dest_offset, size_t(r.length_used)),
                      data.substr(r.src_offset, size_t(r.length_used)))
                << r.what;
        }
        // In the same-file rows dst is the source's own descriptor, which later code still needs.
        if (!r.same_file)
            close_fd(unsigned(dst));
    }
    st.clone_short_by = 0;
    // Only the first 8 bytes of the 32-byte record, the descriptor, lie before HOLE, so copying
    // the record in faults.
    EXPECT_EQ(ioctl(src, FICLONERANGE, HOLE - 8), -EFAULT);
    put_range(src, 0, 4096, 0);
    const int other = make_fd(rb, "o", O_RDWR, "");
    EXPECT_EQ(ioctl(other, FICLONERANGE, UMEM), -EXDEV);
}

// ---- Dedupe --------------------------------------------------------------------

class Dedupe : public IoctlFiles {
protected:
    // The input half of one destination entry. The defaults let a row name just a descriptor,
    // meaning offset 0 and a clear reserved word.
    struct dest {
        s64 fd;
        u64 offset = 0;
        u32 reserved = 0;
    };
    // Writes the request at UMEM; the outputs start as garbage.
    static void put_request(u64 off, u64 len, const std::vector<dest>& dests, u16 reserved1 = 0,
                            u32 reserved2 = 0)
    {
        file_dedupe_range h = {};
        h.src_offset = off;
        h.src_length = len;
        h.dest_count = u16(dests.size());
        h.reserved1 = reserved1;
        h.reserved2 = reserved2;
        put_val(UMEM, h);
        for (size_t i = 0; i < dests.size(); ++i) {
            // 0x77 is not a status that the tests expect from a processed entry, so finding it
            // afterwards shows that the request was turned down before results were written back.
            file_dedupe_range_info e = {dests[i].fd, dests[i].offset, 0xfeed, 0x77, dests[i].reserved};
            put_val(UMEM + sizeof h + i * sizeof e, e);
        }
    }
    // Entries follow the 24-byte header directly and take 32 bytes each, so entry 2 is read at
    // UMEM + 88.
    static file_dedupe_range_info result(size_t i)
    {
        return get_val<file_dedupe_range_info>(UMEM + sizeof(file_dedupe_range) +
                                               i * sizeof(file_dedupe_range_info));
    }
    static long dedupe(int fd) { return ioctl(fd, FIDEDUPERANGE, UMEM); }
};

// Sends all rows as one request: the ioctl answers 0 and each failure shows up only in the status
// of its own entry, without stopping the entries behind it.
TEST_F(Dedupe, EachDestinationGetsItsOwnResult)
{
    const std::string data = pattern(8192);
    std::string one_byte_off = data;
    // Byte 8000 lies in the second page, so the first page compares equal and the difference is
    // found only if the comparison goes on.
    one_byte_off[8000] ^= 1;
    const int src = make_fd(ra, "s", O_RDONLY, data);
    const int same = make_fd(ra, "same", O_RDONLY, data);
    const int differs = make_fd(ra, "diff", O_RDWR, one_byte_off);
    const int shorter = make_fd(ra, "short", O_RDWR, data.substr(0, 4096));
    const int other_sb = make_fd(rb, "o", O_RDWR, data);
    const int on_tmpfs = make_fd(nullptr, "t", O_RDWR, data);
    file* dir = open_at(ra, ".", O_RDONLY | O_DIRECTORY);
    ASSERT_NE(dir, nullptr);
    const int dirfd = install(dir);
    const int shifted = make_fd(ra, "shifted", O_RDWR, std::string(4096, 'q') + data);

    struct row {
        const char* what;
        dest d;
        s32 status;
        u64 deduped;
    };
    // Cut to 32 bits, the descriptor plus 2^32 would be the valid one again, so -EBADF shows that
    // all 64 bits count. The tmpfs file gets -EXDEV and not -EOPNOTSUPP, since being on another
    // file system than the source is noticed first.
    const row rows[] = {
        {"equal contents, read-only", {same}, FILE_DEDUPE_RANGE_SAME, 8192},
        {"one byte differs", {differs}, FILE_DEDUPE_RANGE_DIFFERS, 0},
        {"a descriptor that is not open", {98}, -EBADF, 0},
        {"an open descriptor plus 2^32", {s64(same) + (1ll << 32)}, -EBADF, 0},
        {"a non-zero reserved word", {same, 0, 1}, -EINVAL, 0},
        {"another file system", {other_sb}, -EXDEV, 0},
        {"tmpfs", {on_tmpfs}, -EXDEV, 0},
        {"a directory", {dirfd}, -EISDIR, 0},
        {"a destination shorter than the range", {shorter}, -EINVAL, 0},
        {"an unaligned destination offset", {shifted, 100}, -EINVAL, 0},
        {"equal contents at a block offset", {shifted, 4096}, FILE_DEDUPE_RANGE_SAME, 8192},
        {"a negative destination offset", {same, u64(-4096)}, -EINVAL, 0},
    };
    std::vector<dest> dests;
    for (const row& r : rows)
        dests.push_back(r.d);
    put_request(0, 8192, dests);
    const int writers = real_mount(ra)->mnt_writers;
    EXPECT_EQ(dedupe(src), 0) << "no destination fails the request";
    EXPECT_EQ(real_mount(ra)->mnt_writers, writers) << "every destination gave its write access back";
    for (size_t i = 0; i < std::size(rows); ++i) {
        const file_dedupe_range_info e = result(i);
        EXPECT_EQ(e.status, rows[i].status) << rows[i].what;
        EXPECT_EQ(e.bytes_deduped, rows[i].deduped) << rows[i].what;
        EXPECT_EQ(e.dest_fd, rows[i].d.fd) << rows[i].what << ": inputs are kept";
    }
    // The flags come from the last entry that got as far as remap. The leave to shorten is what
    // allows a partial last block to be dropped instead of refused.
    EXPECT_EQ(st.last_remap_flags, REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN);
}

// The limit is on the bytes of the whole record: 24 + 127 * 32 = 4088 fits 4096, and 24 + 128 * 32
// = 4120 does not.
TEST_F(Dedupe, ARequestHoldsAtMostAPageOfDestinations)
{
    const std::string data = pattern(4096);
    const int src = make_fd(ra, "s", O_RDONLY, data);
    const int a = make_fd(ra, "a", O_RDWR, data);
    const int b = make_fd(ra, "b", O_RDWR, data);
    std::vector<dest> dests;
    // Two files take turns, so the same destination appears many times in one request; each
    // appearance is handled and answered separately.
    for (int i = 0; i < 127; ++i)
        dests.push_back({i % 2 ? a : b});
    put_request(0, 4096, dests);
    EXPECT_EQ(dedupe(src), 0) << "24 + 127 * 32 bytes fit a page";
    for (size_t i = 0; i < dests.size(); ++i) {
        const file_dedupe_range_info e = result(i);
        EXPECT_EQ(e.status, FILE_DEDUPE_RANGE_SAME) << i;
        EXPECT_EQ(e.bytes_deduped, 4096u) << i;
    }
    // The counter has not been reset in this test, so this relies on it being 0 at the start and
    // on make_fd not remapping.
    EXPECT_EQ(st.remap_calls, 127);

    dests.push_back({a});
    put_request(0, 4096, dests);
    st.remap_calls = 0;
    EXPECT_EQ(dedupe(src), -ENOMEM) << "24 + 128 * 32 bytes do not";
    EXPECT_EQ(st.remap_calls, 0);
    EXPECT_EQ(result(0).status, 0x77) << "the record is left as it was";

    // A count that reaches past mapped memory faults.
    const unsigned long late = HOLE - sizeof(file_dedupe_range) - sizeof(file_dedupe_range_info);
    file_dedupe_range h = {};
    h.src_length = 4096;
    // 100 entries make 24 + 100 * 32 = 3224 bytes, which is under a page, so the size limit does
    // not answer first. Only one entry fits before HOLE, and copying the rest faults.
    h.dest_count = 100;
    put_val(late, h);
    EXPECT_EQ(ioctl(src, FIDEDUPERANGE, late), -EFAULT);
    // The count follows two 8-byte fields, at offset 16, which puts it exactly at HOLE.
    EXPECT_EQ(ioctl(src, FIDEDUPERANGE, HOLE - 16), -EFAULT) << "the count itself";
}

// Faults of the header or the source fail the whole ioctl, unlike those of a destination, and
// leave the entries unwritten. The one destination is good in itself, so the error can only come
// from the row's own values.
TEST_F(Dedupe, TheRequestItselfIsChecked)
{
    const std::string data = pattern(8192);
    const int src = make_fd(ra, "s", O_RDWR, data);
    const int wronly = make_fd(ra, "w", O_WRONLY, data);
    const int on_tmpfs = make_fd(nullptr, "t", O_RDONLY, data);
    file* dir = open_at(ra, ".", O_RDONLY | O_DIRECTORY);
    ASSERT_NE(dir, nullptr);
    const int dirfd = install(dir);
    const int dst = make_fd(ra, "d", O_RDWR, data);
    struct row {
        const char* what;
        int src;
        u64 off, len;
        u16 reserved1;
        u32 reserved2;
        long expected;
    };
    // A write-only source gives -EINVAL here where a clone gives -EBADF. The tmpfs source is on
    // another file system than the destination, yet -EOPNOTSUPP is the answer, because the source
    // is judged before any destination.
    const row rows[] = {
        {"reserved1 set", src, 0, 4096, 1, 0, -EINVAL},
        {"reserved2 set", src, 0, 4096, 0, 1, -EINVAL},
        {"a source opened write-only", wronly, 0, 4096, 0, 0, -EINVAL},
        {"a directory source", dirfd, 0, 4096, 0, 0, -EISDIR},
        {"a source that cannot share ranges", on_tmpfs, 0, 4096, 0, 0, -EOPNOTSUPP},
        {"a negative offset", src, u64(-4096), 4096, 0, 0, -EINVAL},
        {"a range past the source's end", src, 4096, 8192, 0, 0, -EINVAL},
        {"the whole source", src, 0, 8192, 0, 0, 0},
    };
    for (const row& r : rows) {
        put_request(r.off, r.len, {{dst}}, r.reserved1, r.reserved2);
        EXPECT_EQ(dedupe(r.src), r.expected) << r.what;
        const s32 expected_status = r.expected ? 0x77 : FILE_DEDUPE_RANGE_SAME;  // 0x77: untouched
        EXPECT_EQ(result(0).status, expected_status) << r.what;
    }
}

TEST_F(Dedupe, LengthsAreCutToWholeBlocksAndToOneGibibyte)
{
    const std::string data = pattern(5000);
    const int src = make_fd(ra, "s", O_RDONLY, data);
    const int dst = make_fd(ra, "d", O_RDWR, data);
    const int longer = make_fd(ra, "l", O_RDWR, data + "tail");
    struct row {
        const char* what;
        int dst;
        u64 len;
        u64 deduped;         // as reported: the request's length
        loff_t length_used;  // as the file system was left to share
    };
    // A partial last block can be shared only when both files end there. 4500 ends inside both,
    // and 5000 ends inside the 5004-byte file, so remap is left with 4096 in both rows while the
    // entry still reports the length asked for. Length 0 does not reach remap.
    const row rows[] = {
        {"both ends at the files' ends", dst, 5000, 5000, 5000},
        {"a partial block inside both", dst, 4500, 4500, 4096},
        {"the source's end inside the destination", longer, 5000, 5000, 4096},
        {"length 0", dst, 0, 0, -1},
    };
    for (const row& r : rows) {
        st.last_remap_len = -1;
        put_request(0, r.len, {{r.dst}});
        EXPECT_EQ(dedupe(src), 0) << r.what;
        EXPECT_EQ(result(0).status, FILE_DEDUPE_RANGE_SAME) << r.what;
        EXPECT_EQ(result(0).bytes_deduped, r.deduped) << r.what;
        EXPECT_EQ(st.last_remap_len, r.length_used) << r.what;
    }

    // A 2 GiB request offers each destination 1 GiB (the file system here
    // answers without comparing).
    inode* sino = inode_at(src);
    // Only the recorded size grows, no data is written; it makes a 2 GiB range lie inside the
    // source. The true size is put back below.
    sino->i_size = loff_t(3) << 30;
    // The preparation would read the range and would also refuse dst, which is still 5000 bytes
    // long. Without it remap returns the length of a dedupe at once, before it would allocate a
    // buffer of that size.
    st.skip_prep = true;
    put_request(0, u64(2) << 30, {{dst}, {dst}});
    EXPECT_EQ(dedupe(src), 0);
    EXPECT_EQ(result(0).bytes_deduped, u64(1) << 30);
    EXPECT_EQ(result(1).bytes_deduped, u64(1) << 30);
    EXPECT_EQ(st.last_remap_len, loff_t(1) << 30);
    st.skip_prep = false;
    sino->i_size = 5000;
}

// The range starts at 0 in the source and at 1024 in the destination, so their page boundaries
// fall at different places: 4096 for the source, 3072 and 7168 for the destination. The steps are
// therefore 0 to 3072, to 4096, to 7168 and to 8192, and the rows put a difference on either side
// of the first two boundaries.
TEST_F(Dedupe, TheComparisonStepsAtTheNearerPageBoundaryOfEitherFile)
{
    // Blocks of 1 KiB let the destination range start inside a page.
    st.next_blocksize = 1024;
    // fill_super takes the block size at mount time, so next_blocksize has to be set before this
    // call.
    vfsmount* small = mount_rangefs();
    const std::string data = pattern(9000);
    const int src = make_fd(small, "s", O_RDONLY, data);
    // The range covers bytes 1024 to 9215 and is a whole number of 1 KiB blocks, so nothing is cut
    // from it. The last two bytes keep its end inside the file.
    const std::string base = std::string(1024, 'p') + data.substr(0, 8192) + "pp";
    const int dst = make_fd(small, "d", O_RDWR, base);
    constexpr size_t NONE = ~size_t(0);
    const struct {
        const char* what;
        size_t flip;  // the byte of the range that differs
        s32 status;
    } rows[] = {
        {"equal", NONE, FILE_DEDUPE_RANGE_SAME},
        {"the first byte", 0, FILE_DEDUPE_RANGE_DIFFERS},
        {"the last byte of the destination's first page", 3071, FILE_DEDUPE_RANGE_DIFFERS},
        {"the first byte of the destination's second page", 3072, FILE_DEDUPE_RANGE_DIFFERS},
        {"the last byte of the source's first page", 4095, FILE_DEDUPE_RANGE_DIFFERS},
        {"the first byte of the source's second page", 4096, FILE_DEDUPE_RANGE_DIFFERS},
        {"the last byte", 8191, FILE_DEDUPE_RANGE_DIFFERS},
    };
    for (const auto& r : rows) {
        std::string bytes = base;
        // Range byte 3071 is file byte 4095, the last of a page, and 3072 is file byte 4096.
        // Flipping one bit makes the byte differ whatever it was.
        if (r.flip != NONE)
            bytes[1024 + r.flip] ^= 0x20;
        // Written last page first, so that no page of the cache follows
        // its neighbour in memory.
        file* w = open_at(small, "d", O_WRONLY | O_TRUNC);
        ASSERT_NE(w, nullptr);
        // For 9218 bytes the writes go to 8192 (1026 bytes), 4096 and 0. The offset is unsigned
        // and would wrap below 0, so the loop ends by the break and has no condition.
        for (size_t at = bytes.size() & ~size_t(PAGE_SIZE - 1);; at -= PAGE_SIZE) {
            loff_t pos = loff_t(at);
            const size_t n = std::min(bytes.size() - at, size_t(PAGE_SIZE));
            EXPECT_EQ(kernel_write(w, bytes.data() + at, n, &pos), ssize_t(n));
            if (at == 0)
                break;
        }
        fput(w);
        settle();
        put_request(0, 8192, {{dst, 1024}});
        EXPECT_EQ(dedupe(src), 0) << r.what;
        EXPECT_EQ(result(0).status, r.status) << r.what;
    }
    // An open file keeps a reference to its mount, so both descriptors go before the unmount.
    close_fd(unsigned(src));
    close_fd(unsigned(dst));
    settle();
    kern_unmount(small);
}

TEST_F(Dedupe, AFatalSignalEndsTheRequestAfterTheCurrentDestination)
{
    const std::string data = pattern(8192);
    const int src = make_fd(ra, "s", O_RDONLY, data);
    const int a = make_fd(ra, "a", O_RDWR, data);
    const int b = make_fd(ra, "b", O_RDWR, data);
    // Called below the system-call layer, so that the signal is looked at
    // and taken back instead of ending the test.
    std::vector<char> bytes(sizeof(file_dedupe_range) + 2 * sizeof(file_dedupe_range_info));
    auto* req = reinterpret_cast<file_dedupe_range*>(bytes.data());
    const auto run = [&] {
        // The buffer serves both runs, so it is cleared and refilled to keep the first run's
        // results out of the second.
        std::fill(bytes.begin(), bytes.end(), 0);
        req->src_length = 8192;
        req->dest_count = 2;
        req->info[0] = {a, 0, 0xfeed, 0x77, 0};
        req->info[1] = {b, 0, 0xfeed, 0x77, 0};
        EXPECT_EQ(vfs_dedupe_file_range(file_at(src), req), 0);
        // Both the signal and the flag are taken back, whether remap or the test raised them;
        // otherwise the fatal signal would still be pending in the next run and after the test.
        sigdelset(&current->pending.signal, SIGKILL);
        current->ti.flags &= ~TIF_SIGPENDING;
    };

    // remap raises the signal after its comparison has passed, so the first entry is complete and
    // the second is not begun. Its status alone would look like success; the 0 bytes tell that
    // nothing was shared.
    st.kill_after_remap = true;
    run();
    EXPECT_EQ(st.remap_calls, 1);
    EXPECT_EQ(req->info[0].status, FILE_DEDUPE_RANGE_SAME);
    EXPECT_EQ(req->info[0].bytes_deduped, 8192u);
    EXPECT_EQ(req->info[1].status, FILE_DEDUPE_RANGE_SAME) << "as every entry starts";
    EXPECT_EQ(req->info[1].bytes_deduped, 0u);

    // Pending before the comparison: it stops there.
    st.kill_after_remap = false;
    st.remap_calls = 0;
    sigaddset(&current->pending.signal, SIGKILL);
    current->ti.flags |= TIF_SIGPENDING;
    run();
    // remap counts the call before the preparation, so the interrupted comparison still counts as
    // one, and the second destination adds none.
    EXPECT_EQ(st.remap_calls, 1);
    EXPECT_EQ(req->info[0].status, -EINTR);
    EXPECT_EQ(req->info[1].bytes_deduped, 0u);
}

// A destination need not be open for writing: being its owner, having write permission by its
// mode, holding a writable descriptor or having CAP_SYS_ADMIN is enough. A refusal is -EPERM in
// the entry, while the ioctl itself still returns 0.
TEST_F(Dedupe, OnlyThoseWhoMayWriteTheDestinationShareIntoIt)
{
    const std::string data = pattern(4096);
    const int src = make_fd(ra, "s", O_RDONLY, data);
    const int dst = make_fd(ra, "d", O_RDONLY, data);
    const int writer = make_fd(ra, "w", O_RDWR, data);
    inode* ino = inode_at(dst);
    ino->i_uid = 0;
    ino->i_mode = umode_t(S_IFREG | 0644);
    inode_at(writer)->i_uid = 0;
    inode_at(writer)->i_mode = umode_t(S_IFREG | 0444);
    // The mask names the capabilities taken away. With all three gone, the rows depend only on
    // owner, mode and the way the file was opened.
    const u64 no_override = cap_to_mask(CAP_SYS_ADMIN) | cap_to_mask(CAP_DAC_OVERRIDE) | cap_to_mask(CAP_FOWNER);
    struct row {
        const char* what;
        int dst;
        umode_t mode;
        int fsuid;
        s32 status;
    };
    const row rows[] = {
        {"a stranger", dst, 0644, 1000, -EPERM},
        {"the owner", dst, 0644, 0, FILE_DEDUPE_RANGE_SAME},
        {"a stranger the mode lets write", dst, 0646, 1000, FILE_DEDUPE_RANGE_SAME},
        {"a stranger holding it open for writing", writer, 0444, 1000, FILE_DEDUPE_RANGE_SAME},
    };
    for (const row& r : rows) {
        // Set after the files were opened, so the writer keeps its writable descriptor although
        // mode 0444 would no longer grant one to a stranger.
        inode_at(r.dst)->i_mode = umode_t(S_IFREG | r.mode);
        put_request(0, 4096, {{r.dst}});
        with_creds(no_override, r.fsuid, [&] { EXPECT_EQ(dedupe(src), 0) << r.what; });
        EXPECT_EQ(result(0).status, r.status) << r.what;
    }
    with_creds(cap_to_mask(CAP_DAC_OVERRIDE) | cap_to_mask(CAP_FOWNER), 1000, [&] {
        put_request(0, 4096, {{dst}});
        // The rows left this file at 0646, which would let the stranger in by itself. With 0644
        // back, CAP_SYS_ADMIN, missing from the mask here, is the one ground left.
        inode_at(dst)->i_mode = umode_t(S_IFREG | 0644);
        EXPECT_EQ(dedupe(src), 0);
        EXPECT_EQ(result(0).status, FILE_DEDUPE_RANGE_SAME) << "CAP_SYS_ADMIN alone is enough";
    });
}

}  // namespace
