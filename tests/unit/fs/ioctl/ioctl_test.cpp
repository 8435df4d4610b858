// The ioctl dispatch: the generic commands answered for every file, the
// regular-file commands, the file's own ioctl for the rest, extent reports
// and the two views of the file attributes, on rangefs and tmpfs files.
#include <functional>

#include <orvek/user_namespace.h>

#include "ioctl_support.h"

namespace {

using namespace orvek;
using namespace ioctltest;
using rangefs::st;

// Sends ioctl commands through the system call to rangefs and tmpfs files and compares the return
// value, the user memory written and what rangefs recorded in st. Arguments are placed at UMEM and
// answers read back from there, while addresses at or just below HOLE make a copy fault. Rows of a
// table usually share one file and run in order, so a row can start from the state an earlier one
// left. st is shared by all rangefs mounts and reset by the fixture, and a test clears a record
// itself where each row needs a fresh one. Changed credentials and replaced operations are put
// back before later steps rely on the usual ones.
class Ioctl : public IoctlFiles {};

TEST_F(Ioctl, GenericCommandsAreAnsweredWithoutTheFilesOwnIoctl)
{
    const int fd = make_fd(ra, "f", O_RDWR, std::string(300, 'x'));
    file* f = file_at(fd);
    // Sets the position directly, so that FIONREAD below has 200 of the 300 bytes left to report.
    f->f_pos = 100;
    struct row {
        const char* what;
        unsigned cmd;
        int in;  // the int the argument points to
        long expected;
        // Runs after the call and checks its side effect on the descriptor, the file flags or the
        // count of fasync calls.
        std::function<bool()> after;
    };
    // The order matters. fasync_calls goes to 1 when async is turned on, stays at 1 when it is
    // asked for again, goes to 2 when turned off and stays there. Any nonzero argument means on,
    // hence the 7 and the 2.
    const row rows[] = {
        {"FIOCLEX", FIOCLEX, 0, 0, [&] { return get_close_on_exec(unsigned(fd)); }},
        {"FIONCLEX", FIONCLEX, 0, 0, [&] { return !get_close_on_exec(unsigned(fd)); }},
        {"FIONBIO on", FIONBIO, 7, 0, [&] { return (f->f_flags & O_NONBLOCK) != 0; }},
        {"FIONBIO off", FIONBIO, 0, 0, [&] { return (f->f_flags & O_NONBLOCK) == 0; }},
        {"FIOASYNC on: its positive answer is success", FIOASYNC, 1, 0,
         [&] { return st.fasync_calls == 1 && (f->f_flags & FASYNC); }},
        {"FIOASYNC on again changes nothing", FIOASYNC, 2, 0, [&] { return st.fasync_calls == 1; }},
        {"FIOASYNC off", FIOASYNC, 0, 0, [&] { return st.fasync_calls == 2 && !(f->f_flags & FASYNC); }},
        {"FIOASYNC off again", FIOASYNC, 0, 0, [&] { return st.fasync_calls == 2; }},
    };
    for (const row& r : rows) {
        put_val(UMEM, r.in);
        EXPECT_EQ(ioctl(fd, r.cmd, UMEM), r.expected) << r.what;
        EXPECT_TRUE(r.after()) << r.what;
    }

    // The commands that answer through the argument.
    EXPECT_EQ(ioctl(fd, FIONREAD, UMEM), 0);
    EXPECT_EQ(get_val<int>(UMEM), 200) << "size 300 less position 100";
    EXPECT_EQ(ioctl(fd, FIGETBSZ, UMEM), 0);
    EXPECT_EQ(get_val<int>(UMEM), int(PAGE_SIZE));
    EXPECT_EQ(ioctl(fd, FIOQSIZE, UMEM), 0);
    // This answer is a loff_t, not an int, and counts the bytes the inode occupies, not its size
    // of 300.
    EXPECT_EQ(get_val<loff_t>(UMEM), inode_get_bytes(inode_at(fd)));
    EXPECT_TRUE(st.ioctl_cmds.empty()) << "no generic command reached the file";
}

TEST_F(Ioctl, FionreadReportsTheLowWordOfWhatIsLeft)
{
    const int fd = make_fd(ra, "f", O_RDWR, "abc");
    // The 64-bit difference of size and position is stored as an int and keeps its low 32 bits. So
    // 2^32 + 5 reports 5, 0x80000000 reports INT32_MIN, and a position 7 past the end reports -7.
    const struct {
        loff_t size, pos;
        int expected;
    } rows[] = {
        {3, 0, 3}, {3, 3, 0}, {3, 10, -7}, {(loff_t(1) << 32) + 5, 0, 5}, {loff_t(0x80000000), 0, INT32_MIN},
    };
    for (const auto& r : rows) {
        // The size is set in the inode alone, so sizes above 4 GiB need no data behind them.
        inode_at(fd)->i_size = r.size;
        file_at(fd)->f_pos = r.pos;
        EXPECT_EQ(ioctl(fd, FIONREAD, UMEM), 0);
        EXPECT_EQ(get_val<int>(UMEM), r.expected) << r.size << " at " << r.pos;
    }
    // Puts back the true length of "abc" before the file is closed.
    inode_at(fd)->i_size = 3;
}

TEST_F(Ioctl, OtherCommandsReachTheFilesOwnIoctlOrEndInEnotty)
{
    const int own = make_fd(ra, "f", O_RDWR, "data");
    const int plain = make_fd(nullptr, "t", O_RDWR, "data");  // tmpfs: no ioctl slot
    file* dir = open_at(ra, ".", O_RDONLY | O_DIRECTORY);
    ASSERT_NE(dir, nullptr);
    const int dirfd = install(dir);
    // A rangefs file whose inode has no attribute operations.
    const int noattr = make_fd(ra, "n", O_RDWR, "data");
    // Only this inode's pointer is changed; the other files on the mount keep their own
    // operations.
    inode_at(noattr)->i_op = &ramfs_file_inode_operations;
    file* opath = open_at(ra, "f", O_PATH);
    ASSERT_NE(opath, nullptr);
    const int pathfd = install(opath);

    constexpr unsigned UNKNOWN = 0x40047202;
    struct row {
        const char* what;
        int fd;
        unsigned cmd;
        long expected;
        // Empty where the command was answered or refused before the file's ioctl could run, and
        // also for files whose ioctl records nothing.
        std::vector<unsigned> seen;  // the commands the file's ioctl saw
        bool unmapped = false;       // the argument points into the hole
    };
    const row rows[] = {
        {"a command the file knows", own, rangefs::OWN_CMD, rangefs::OWN_RESULT, {rangefs::OWN_CMD}},
        {"a command nobody knows", own, UNKNOWN, -ENOTTY, {UNKNOWN}},
        {"a file without an ioctl slot", plain, UNKNOWN, -ENOTTY, {}},
        {"FIONREAD of a directory is the file's own", dirfd, FIONREAD, -ENOTTY, {}},
        {"attributes declined by the inode go on to the file", noattr, FS_IOC_GETFLAGS, -ENOTTY,
         {FS_IOC_GETFLAGS}},
        {"FIOASYNC on without a fasync slot", plain, FIOASYNC, -ENOTTY, {}},
        {"a closed descriptor", 77, FIOCLEX, -EBADF, {}},
        {"an O_PATH descriptor", pathfd, FIOCLEX, -EBADF, {}},
        {"FIONREAD into unmapped memory", own, FIONREAD, -EFAULT, {}, true},
        {"FIONBIO from unmapped memory", own, FIONBIO, -EFAULT, {}, true},
    };
    for (const row& r : rows) {
        // The whole list is compared with what the row expects, so commands from earlier rows must
        // be gone.
        st.ioctl_cmds.clear();
        // The value 1 makes the FIOASYNC row ask for a change from off to on, which is what needs
        // the fasync slot.
        put_val(UMEM, 1);
        EXPECT_EQ(ioctl(r.fd, r.cmd, r.unmapped ? HOLE : UMEM), r.expected) << r.what;
        EXPECT_EQ(st.ioctl_cmds, r.seen) << r.what;
    }
    put_val(UMEM, 0);
    EXPECT_EQ(ioctl(plain, FIOASYNC, UMEM), 0) << "no change, so no fasync needed";
}

TEST_F(Ioctl, BlockSizeFreezeAndBlockMapChecks)
{
    const int fd = make_fd(ra, "f", O_RDWR, std::string(8192, 'b'));
    // The superblock serves every file on the mount, so its block size is put back right after the
    // check.
    superblock* sb = inode_at(fd)->i_sb;
    sb->s_blocksize = 0;
    EXPECT_EQ(ioctl(fd, FIGETBSZ, UMEM), -EINVAL) << "block size 0";
    sb->s_blocksize = PAGE_SIZE;

    // The file system can neither freeze nor be frozen by the generic code.
    EXPECT_EQ(ioctl(fd, FIFREEZE), -EOPNOTSUPP);
    // Without CAP_SYS_ADMIN the answer is -EPERM and not the -EOPNOTSUPP above, so the capability
    // is tested before the support for freezing.
    with_creds(cap_to_mask(CAP_SYS_ADMIN), -1, [&] {
        EXPECT_EQ(ioctl(fd, FIFREEZE), -EPERM);
        EXPECT_EQ(ioctl(fd, FITHAW), -EPERM);
    });

    // A block map through the mapping: block n lies at n * 2^20.
    address_space* mapping = inode_at(fd)->i_mapping;
    const address_space_operations* saved = mapping->ops;
    // A copy of the file's own operations with only bmap replaced. It is static, so its address
    // stays valid after the test body returns.
    static address_space_operations mapped;
    mapped = *saved;
    mapped.bmap = [](address_space*, u64 block) { return block << 20; };
    struct row {
        const char* what;
        bool with_map;
        u64 drop;
        int block;
        long expected;
        // What the argument holds afterwards. A call refused by the capability or by a negative
        // block leaves the input as it was, while a failed or oversized mapping stores 0.
        int written;
    };
    // Block 3 maps to 3 << 20, which fits an int. Block 0x800 maps to 2^31, one more than an int
    // can hold, so it gives -ERANGE.
    const row rows[] = {
        {"without CAP_SYS_RAWIO", true, cap_to_mask(CAP_SYS_RAWIO), 1, -EPERM, 1},
        {"a negative block", true, 0, -1, -EINVAL, -1},
        {"a mapped block", true, 0, 3, 0, 3 << 20},
        {"a block beyond 2^31 - 1", true, 0, 0x800, -ERANGE, 0},
        {"a mapping without a block map", false, 0, 3, -EINVAL, 0},
    };
    for (const row& r : rows) {
        mapping->ops = r.with_map ? &mapped : saved;
        put_val(UMEM, r.block);
        with_creds(r.drop, -1, [&] { EXPECT_EQ(ioctl(fd, FIBMAP, UMEM), r.expected) << r.what; });
        EXPECT_EQ(get_val<int>(UMEM), r.written) << r.what;
    }
    // Ends the use of the replaced operations before the file is closed.
    mapping->ops = saved;
}

TEST_F(Ioctl, FreezeAndThawGoToTheFileSystemsOwnOrTheGenericFreeze)
{
    // The kind of freeze support is chosen before each mount, which gives the two superblocks
    // different behaviour.
    st.next_freeze = rangefs::state::FREEZE_FS;
    vfsmount* generic = mount_rangefs();
    st.next_freeze = rangefs::state::FREEZE_OWN;
    vfsmount* own = mount_rangefs();
    file* g = open_at(generic, "f", O_RDWR | O_CREAT);
    file* o = open_at(own, "f", O_RDWR | O_CREAT);
    ASSERT_TRUE(g && o);
    const int gfd = install(g);
    const int ofd = install(o);

    EXPECT_EQ(ioctl(gfd, FIFREEZE), 0);
    EXPECT_EQ(st.freeze_fs_calls, 1);
    // The generic path is followed down to the superblock state, which must have reached the final
    // freeze stage.
    EXPECT_EQ(g->f_inode->i_sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(ioctl(gfd, FIFREEZE), -EBUSY) << "user space holds one freeze";
    EXPECT_EQ(ioctl(gfd, FITHAW), 0);
    EXPECT_EQ(st.unfreeze_fs_calls, 1);
    EXPECT_EQ(ioctl(gfd, FITHAW), -EINVAL) << "nothing left to thaw";

    EXPECT_EQ(ioctl(ofd, FIFREEZE), 0);
    EXPECT_EQ(ioctl(ofd, FITHAW), 0);
    // One entry in each list means a single call, made on behalf of user space.
    EXPECT_EQ(st.own_freeze_holders, std::vector<int>{FREEZE_HOLDER_USERSPACE});
    EXPECT_EQ(st.own_thaw_holders, std::vector<int>{FREEZE_HOLDER_USERSPACE});
    EXPECT_EQ(st.freeze_fs_calls, 1) << "the generic freeze was not involved";

    close_fd(unsigned(gfd));
    close_fd(unsigned(ofd));
    // The files on these two mounts are closed before the mounts go. TearDown unmounts only ra and
    // rb, so the test has to release them itself.
    settle();
    kern_unmount(generic);
    kern_unmount(own);
}

TEST_F(Ioctl, PreallocationCommandsAreForRegularFiles)
{
    const int fd = make_fd(ra, "f", O_RDWR, "data");
    file* dir = open_at(ra, ".", O_RDONLY | O_DIRECTORY);
    ASSERT_NE(dir, nullptr);
    const int dirfd = install(dir);
    struct row {
        const char* what;
        int fd;
        unsigned cmd;
        s16 whence;
        // The address passed to the call. The record itself is written at UMEM for every row, and
        // HOLE - 8 leaves too little mapped memory to read one.
        unsigned long at;
        long expected;
        // Counted from the place whence names. From the end of this 4-byte file, LLONG_MAX would
        // give a position 4 past the largest loff_t, hence -EINVAL.
        s64 start = 0;
    };
    const row rows[] = {
        {"an unknown whence", fd, FS_IOC_RESVSP, 3, UMEM, -EINVAL},
        {"a record in unmapped memory", fd, FS_IOC_ZERO_RANGE, 0, HOLE - 8, -EFAULT},
        {"a file system without space allocation", fd, FS_IOC_RESVSP64, 1, UMEM, -EOPNOTSUPP},
        {"hole punching there", fd, FS_IOC_UNRESVSP, 2, UMEM, -EOPNOTSUPP},
        {"a directory", dirfd, FS_IOC_RESVSP, 0, UMEM, -ENOTTY},
        {"a start past the largest position from the end", fd, FS_IOC_RESVSP, 2, UMEM, -EINVAL, LLONG_MAX},
    };
    for (const row& r : rows) {
        space_resv sr = {};
        sr.l_whence = r.whence;
        sr.l_start = r.start;
        sr.l_len = 4096;
        put_val(UMEM, sr);
        EXPECT_EQ(ioctl(r.fd, r.cmd, r.at), r.expected) << r.what;
    }
}

// ---- Extent reports ---------------------------------------------------------------

class Fiemap : public IoctlFiles {
protected:
    static constexpr unsigned long HDR = UMEM;
    // The extent array follows the header directly in user memory, as the command expects it.
    static constexpr unsigned long ARRAY = UMEM + sizeof(fiemap);
    // Fills the array before a call, so that a slot the kernel wrote can be told from one it left
    // alone.
    static constexpr unsigned char POISON = 0xab;

    // The four extents follow on from one another: 0 to 4096, to 12288, to 16384 and to 16484. The
    // last end is also the size of the file in the first test.
    const std::vector<rangefs::extent> given = {
        {0, 0x100000, 4096, 0},
        {4096, 0, 8192, FIEMAP_EXTENT_DELALLOC},
        {12288, 0x200000, 4096, FIEMAP_EXTENT_DATA_ENCRYPTED},
        {16384, 0, 100, FIEMAP_EXTENT_DATA_INLINE},
    };
    // The flags as reported: the implied ones added, the last one marked.
    const std::vector<u32> reported = {
        0,
        FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN,
        FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_ENCODED,
        FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST,
    };

    static void request(u64 start, u64 len, u32 flags, u32 count, unsigned long at = HDR)
    {
        fiemap h = {};
        h.fm_start = start;
        h.fm_length = len;
        h.fm_flags = flags;
        h.fm_extent_count = count;
        // A value no row expects, so a header that was not written back shows up as a wrong count.
        h.fm_mapped_extents = 0xdead;
        put_val(at, h);
    }
    static fiemap_extent extent_at(size_t i)
    {
        return get_val<fiemap_extent>(ARRAY + i * sizeof(fiemap_extent));
    }
    // True only if every byte of slot i still has the fill value; one written byte is enough to
    // make it false.
    static bool untouched(size_t i)
    {
        unsigned char bytes[sizeof(fiemap_extent)];
        get_bytes(ARRAY + i * sizeof(fiemap_extent), bytes, sizeof bytes);
        for (unsigned char b : bytes)
            if (b != POISON)
                return false;
        return true;
    }
    static void poison(size_t n)
    {
        std::vector<unsigned char> bytes(n * sizeof(fiemap_extent), POISON);
        put_bytes(ARRAY, bytes.data(), bytes.size());
    }
};

TEST_F(Fiemap, ExtentsAreReportedWithImpliedFlagsAndTheLastMarked)
{
    const int fd = make_fd(ra, "f", O_RDONLY, std::string(16484, 'e'));
    st.extents[inode_at(fd)] = given;
    struct row {
        const char* what;
        u64 start, len;
        u32 flags, count;
        long expected;
        u32 mapped;
        // Also picks the expected flags. The last-extent mark belongs to index 3 alone, so a
        // report cut short by a small array or a narrow range expects none.
        std::vector<size_t> written;  // indices of the given extents, in order
    };
    // The range from 5000 to 5100 lies inside the second extent, 4096 to 12288. That extent is
    // reported whole, with its own start and length, not cut to the range.
    const row rows[] = {
        {"all of them", 0, ~0ull, 0, 8, 0, 4, {0, 1, 2, 3}},
        {"with FIEMAP_FLAG_SYNC", 0, ~0ull, FIEMAP_FLAG_SYNC, 8, 0, 4, {0, 1, 2, 3}},
        {"count 0 only counts", 0, ~0ull, 0, 0, 0, 4, {}},
        {"an array too small stops when full", 0, ~0ull, 0, 2, 0, 2, {0, 1}},
        {"an array of one", 0, ~0ull, 0, 1, 0, 1, {0}},
        {"a range inside the second", 5000, 100, 0, 8, 0, 1, {1}},
        {"the largest count allowed", 0, ~0ull, 0, FIEMAP_MAX_EXTENTS, 0, 4, {0, 1, 2, 3}},
    };
    for (const row& r : rows) {
        // Refilled for each row, or extents from the row before would pass for new ones. No row
        // writes more than four, so the slot tested at the end lies within these eight.
        poison(8);
        request(r.start, r.len, r.flags, r.count);
        EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, HDR), r.expected) << r.what;
        const fiemap h = get_val<fiemap>(HDR);
        EXPECT_EQ(h.fm_mapped_extents, r.mapped) << r.what;
        EXPECT_EQ(h.fm_flags, r.flags) << r.what;
        for (size_t i = 0; i < r.written.size(); ++i) {
            const fiemap_extent e = extent_at(i);
            const rangefs::extent& g = given[r.written[i]];
            EXPECT_EQ(e.fe_logical, g.logical) << r.what << " " << i;
            EXPECT_EQ(e.fe_physical, g.physical) << r.what << " " << i;
            EXPECT_EQ(e.fe_length, g.length) << r.what << " " << i;
            EXPECT_EQ(e.fe_flags, reported[r.written[i]]) << r.what << " " << i;
            // One comparison covers all the reserved words: a leftover fill byte in any of them
            // makes the combined value nonzero.
            EXPECT_EQ(e.fe_reserved64[0] | e.fe_reserved64[1] | e.fe_reserved[0] | e.fe_reserved[1] |
                          e.fe_reserved[2],
                      0u)
                << r.what;
        }
        EXPECT_TRUE(untouched(r.written.size())) << r.what << ": nothing past the reported extents";
    }
}

TEST_F(Fiemap, RequestsAreCheckedBeforeTheFileSystemReports)
{
    const int fd = make_fd(ra, "f", O_RDONLY, "x");
    st.extents[inode_at(fd)] = given;
    const u64 maxbytes = u64(inode_at(fd)->i_sb->s_maxbytes);
    struct row {
        const char* what;
        u64 start, len;
        u32 flags, count;
        long expected;
        // For unsupported flags the header tells the caller which ones: FIEMAP_FLAG_SYNC is
        // accepted and drops out of the answer, and 0x6 remains.
        u32 flags_after;
        // Only the oversized count is turned away before the inode operation. Length 0, a start at
        // the limit and unknown flags are refused once it has been entered, so they count 1.
        int fiemap_calls;  // whether the inode operation ran
    };
    const row rows[] = {
        {"more extents than an array can hold", 0, 100, 0, FIEMAP_MAX_EXTENTS + 1, -EINVAL, 0, 0},
        {"length 0", 0, 0, 0, 4, -EINVAL, 0, 1},
        {"a start at the size limit", maxbytes, 100, 0, 4, -EFBIG, 0, 1},
        {"flags the file system lacks", 0, 100, 0x6 | FIEMAP_FLAG_SYNC, 4, -EBADR, 0x6, 1},
    };
    for (const row& r : rows) {
        // Counts from earlier rows must not add up, as each row expects 0 or 1 of its own.
        st.fiemap_calls = 0;
        request(r.start, r.len, r.flags, r.count);
        EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, HDR), r.expected) << r.what;
        EXPECT_EQ(st.fiemap_calls, r.fiemap_calls) << r.what;
        if (r.fiemap_calls) {
            EXPECT_EQ(get_val<fiemap>(HDR).fm_flags, r.flags_after) << r.what << ": header copied back";
        }
    }

    // A length past the size limit is cut to end there.
    request(4096, ~0ull - 10, 0, 4);
    EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, HDR), 0);
    EXPECT_EQ(st.fiemap_len, maxbytes - 4096);
    // Start 4096 plus this length ends exactly at the limit, the largest request that needs no
    // cut.
    request(4096, maxbytes - 4096, 0, 4);
    EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, HDR), 0);
    EXPECT_EQ(st.fiemap_len, maxbytes - 4096) << "exactly to the limit is kept";

    // Faults: the header, and an array that runs into unmapped memory after
    // two extents.
    EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, HOLE - 8), -EFAULT);
    // Placed so that the header and two extents end exactly at HOLE. The third extent is then the
    // first to touch unmapped memory.
    const unsigned long late = HOLE - sizeof(fiemap) - 2 * sizeof(fiemap_extent);
    request(0, ~0ull, 0, 4, late);
    EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, late), -EFAULT);
    // The header is copied back even though the call failed, with the count reached before the
    // fault.
    EXPECT_EQ(get_val<fiemap>(late).fm_mapped_extents, 2u) << "the extents written are counted";

    // tmpfs has no extent report.
    const int plain = make_fd(nullptr, "t", O_RDONLY, "x");
    request(0, 100, 0, 4);
    EXPECT_EQ(ioctl(plain, FS_IOC_FIEMAP, HDR), -EOPNOTSUPP);
}

// ---- File attributes --------------------------------------------------------------

class Fileattr : public IoctlFiles {
protected:
    // Builds the extended record with every field not named left at 0, so a row spells out only
    // what it tests.
    static fsxattr xattr_of(u32 xflags, u32 extsize = 0, u32 projid = 0, u32 cowextsize = 0)
    {
        fsxattr x = {};
        x.fsx_xflags = xflags;
        x.fsx_extsize = extsize;
        x.fsx_projid = projid;
        x.fsx_cowextsize = cowextsize;
        return x;
    }
};

TEST_F(Fileattr, SettingFlagsChecksOwnerAndTheImmutableCapability)
{
    const int fd = make_fd(ra, "f", O_RDONLY, "x");
    inode* ino = inode_at(fd);
    // Makes user 0 the owner, so the row that runs as user 1000 is certain to be another user.
    ino->i_uid = 0;
    const u64 no_immutable = cap_to_mask(CAP_ORVEK_IMMUTABLE);
    // Dropped for the row with another user, since this capability would let a caller who is not
    // the owner pass.
    const u64 no_owner_override = cap_to_mask(CAP_FOWNER);
    struct row {
        const char* what;
        u32 flags;
        u64 drop;
        int fsuid;
        long expected;
        // Also the starting point of the next row, as all rows act on one file. A refused row
        // repeats the value before it.
        u32 flags_after;
    };
    // The capability is needed to change the immutable or append-only flag, not to have it set.
    // Adding FS_NOATIME_FL to an immutable file passes without it because the immutable bit is the
    // same before and after.
    const row rows[] = {
        {"no-dump by the owner", FS_NODUMP_FL, no_immutable, -1, 0, FS_NODUMP_FL},
        {"immutable without CAP_ORVEK_IMMUTABLE", FS_IMMUTABLE_FL, no_immutable, -1, -EPERM, FS_NODUMP_FL},
        {"append-only without it", FS_APPEND_FL | FS_NODUMP_FL, no_immutable, -1, -EPERM, FS_NODUMP_FL},
        {"immutable with it", FS_IMMUTABLE_FL, 0, -1, 0, FS_IMMUTABLE_FL},
        {"other flags of an immutable file without it", FS_IMMUTABLE_FL | FS_NOATIME_FL, no_immutable, -1, 0,
         FS_IMMUTABLE_FL | FS_NOATIME_FL},
        {"clearing immutable without it", FS_NOATIME_FL, no_immutable, -1, -EPERM, FS_IMMUTABLE_FL | FS_NOATIME_FL},
        {"clearing immutable with it", 0, 0, -1, 0, 0},
        {"by another user", FS_NODUMP_FL, no_owner_override, 1000, -EPERM, 0},
    };
    for (const row& r : rows) {
        put_val(UMEM, r.flags);
        with_creds(r.drop, r.fsuid, [&] { EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, UMEM), r.expected) << r.what; });
        // The answer goes to another address than the request, so the value just passed in cannot
        // be taken for the one read. The read runs with the usual credentials.
        EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, UMEM + 64), 0);
        EXPECT_EQ(get_val<u32>(UMEM + 64), r.flags_after) << r.what;
        // The stored attribute and the inode's own flag have to agree, after a refused change as
        // well.
        EXPECT_EQ(IS_IMMUTABLE(ino), (r.flags_after & FS_IMMUTABLE_FL) != 0) << r.what;
    }
    EXPECT_EQ(real_mount(ra)->mnt_writers, 0) << "every change gave its write access back";

    // tmpfs: the same rule through its own attribute operations.
    const int plain = make_fd(nullptr, "t", O_RDONLY, "x");
    put_val(UMEM, FS_IMMUTABLE_FL);
    with_creds(no_immutable, -1, [&] { EXPECT_EQ(ioctl(plain, FS_IOC_SETFLAGS, UMEM), -EPERM); });
    EXPECT_EQ(ioctl(plain, FS_IOC_SETFLAGS, UMEM), 0);
    // The second call succeeded with the full capabilities, so tmpfs must have marked the inode
    // too.
    EXPECT_TRUE(IS_IMMUTABLE(inode_at(plain)));
    put_val(UMEM, 0u);
    EXPECT_EQ(ioctl(plain, FS_IOC_SETFLAGS, UMEM), 0);
}

TEST_F(Fileattr, EachViewKeepsWhatOnlyTheOtherCanExpress)
{
    const int fd = make_fd(ra, "f", O_RDONLY, "x");
    // A reference to what rangefs keeps for this inode. The test can set a starting state and look
    // at the result without going through the other view.
    rangefs::attrs& a = st.attributes[inode_at(fd)];
    constexpr u32 INDEX_FL = 0x1000;  // a plain flag without an extended one
    a.flags = INDEX_FL;

    // The extended view sets the common flags and the numbers; the plain
    // flags outside the common set stay.
    put_val(UMEM, xattr_of(FS_XFLAG_EXTSIZE | FS_XFLAG_NODUMP | FS_XFLAG_SYNC, 65536, 0, 0));
    EXPECT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, UMEM), 0);
    EXPECT_EQ(a.flags, INDEX_FL | FS_NODUMP_FL | FS_SYNC_FL);
    // Only flags with no plain counterpart land here; the no-dump and sync flags were turned into
    // plain ones above.
    EXPECT_EQ(a.xflags_extra, FS_XFLAG_EXTSIZE);
    EXPECT_EQ(a.extsize, 65536u);

    // The plain view replaces the common flags and keeps the extended rest.
    put_val(UMEM, FS_NOATIME_FL | INDEX_FL);
    EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, UMEM), 0);
    EXPECT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, UMEM + 64), 0);
    const fsxattr got = get_val<fsxattr>(UMEM + 64);
    // The no-dump and sync flags are gone because the plain request did not name them. The
    // extent-size flag and its 65536 stay, since the plain view cannot express them.
    EXPECT_EQ(got.fsx_xflags, FS_XFLAG_NOATIME | FS_XFLAG_EXTSIZE);
    EXPECT_EQ(got.fsx_extsize, 65536u);
    EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, UMEM + 64), 0);
    EXPECT_EQ(get_val<u32>(UMEM + 64), FS_NOATIME_FL | INDEX_FL);
}

TEST_F(Fileattr, ProjectIdsMoveOnlyFromTheInitialNamespace)
{
    const int fd = make_fd(ra, "f", O_RDONLY, "x");
    rangefs::attrs& a = st.attributes[inode_at(fd)];
    a.projid = 3;
    // Static storage and a starting count of 1 keep the namespace alive. The credentials below add
    // a reference and drop it again, and the count does not reach 0.
    static user_namespace child{};
    child.parent = &init_user_ns;
    child.level = 1;
    child.ns_base.count = {{1}};
    struct row {
        const char* what;
        fsxattr x;
        long expected;
    };
    // With the stored id at 3, the first row changes the id and the second only the inherit flag;
    // both are refused. The third keeps both as they are and may change another flag.
    const row rows[] = {
        {"another project id", xattr_of(0, 0, 4), -EINVAL},
        {"project inheritance", xattr_of(FS_XFLAG_PROJINHERIT, 0, 3), -EINVAL},
        {"other flags, the same project", xattr_of(FS_XFLAG_NODUMP, 0, 3), 0},
    };
    cred* c = prepare_creds();
    // The new credentials hold a reference to their namespace, so the old one is given up and one
    // to the child is taken in its place.
    put_user_ns(c->user_ns);
    c->user_ns = get_user_ns(&child);
    const cred* old = override_creds(c);
    for (const row& r : rows) {
        put_val(UMEM, r.x);
        EXPECT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, UMEM), r.expected) << r.what;
    }
    // The task must be back on its old credentials before the last reference of this function to
    // the new ones is dropped.
    revert_creds(old);
    put_cred(c);
    EXPECT_EQ(a.projid, 3u);
    // Set by the third row, the only one accepted from the child namespace.
    EXPECT_EQ(a.flags, FS_NODUMP_FL);

    // From the initial namespace both may change.
    put_val(UMEM, xattr_of(FS_XFLAG_PROJINHERIT, 0, 4));
    EXPECT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, UMEM), 0);
    EXPECT_EQ(a.projid, 4u);
    // The extended view replaces the common flags, so the no-dump flag set before is gone.
    EXPECT_EQ(a.flags, FS_PROJINHERIT_FL);
}

TEST_F(Fileattr, ExtendedFlagsMustSuitTheFileType)
{
    const int fd = make_fd(ra, "f", O_RDONLY, "x");
    rangefs::attrs& a = st.attributes[inode_at(fd)];
    struct row {
        const char* what;
        fsxattr x;
        long expected;
        u32 extra_after;
    };
    // Each accepted row replaces the extra flags of the one before: the second clears the
    // extent-size flag the first had set. The last id, 0xffffffff, is the value -1 and stands for
    // no project.
    const row rows[] = {
        {"an extent size on a regular file", xattr_of(FS_XFLAG_EXTSIZE, 4096), 0, FS_XFLAG_EXTSIZE},
        {"an extent-size flag with size 0 is dropped", xattr_of(FS_XFLAG_EXTSIZE, 0), 0, 0},
        {"inherited extent sizes are for directories", xattr_of(FS_XFLAG_EXTSZINHERIT, 4096), -EINVAL, 0},
        {"a copy-on-write extent size", xattr_of(FS_XFLAG_COWEXTSIZE, 0, 0, 8192), 0, FS_XFLAG_COWEXTSIZE},
        {"a copy-on-write flag with size 0 is dropped", xattr_of(FS_XFLAG_COWEXTSIZE), 0, 0},
        {"a project id that maps", xattr_of(0, 0, 7), 0, 0},
        {"a project id that does not", xattr_of(0, 0, 0xffffffff), -EINVAL, 0},
    };
    for (const row& r : rows) {
        put_val(UMEM, r.x);
        EXPECT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, UMEM), r.expected) << r.what;
        // Compared only after success, when the row's own flags have been stored.
        if (!r.expected) {
            EXPECT_EQ(a.xflags_extra, r.extra_after) << r.what;
        }
    }
    // The id from the accepted row is still there, so the refused one after it changed nothing.
    EXPECT_EQ(a.projid, 7u);
    // Four mapped bytes are fewer than the record needs. The set command faults while reading it
    // and the get command while writing it.
    EXPECT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, HOLE - 4), -EFAULT);
    EXPECT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, HOLE - 4), -EFAULT);
}

}  // namespace
