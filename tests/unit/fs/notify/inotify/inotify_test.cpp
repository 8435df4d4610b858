// inotify through its system calls: the read records byte by byte, name
// padding, merging, short buffers, the overflow record, the add_watch mask
// rules, re-adding and one-shot watches, self events, FIONREAD, poll,
// fdinfo and the per-user limits.
#include "fs/open/creds.h"
#include "inotify_support.h"

namespace {

using namespace inotifytest;

using Inotify = InotifyTest;

// The expected 32 bytes are a 16-byte header plus the name field: "abc" and its NUL take 4 bytes,
// rounded up to 16.
TEST_F(Inotify, CreatingAFileGivesOnePaddedRecord)
{
    const long fd = init1();
    ASSERT_GE(fd, 0);
    const long wd = add_watch(fd, "/", IN_CREATE);
    ASSERT_GT(wd, 0);
    touch("/abc");

    ASSERT_EQ(read_raw(fd, 4096), 32);
    inotify_event head;
    std::string raw = bytes_at(BIG, 32);
    std::memcpy(&head, raw.data(), sizeof head);
    EXPECT_EQ(head.wd, wd);
    EXPECT_EQ(head.mask, IN_CREATE);
    EXPECT_EQ(head.cookie, 0u);
    EXPECT_EQ(head.len, 16u);
    // The raw bytes are compared because parse() cuts the name at the first NUL and would not
    // notice stray bytes in the padding.
    EXPECT_EQ(raw.substr(16), std::string("abc") + std::string(13, '\0'));
    EXPECT_EQ(read_raw(fd, 4096), -EAGAIN) << "one create, one record";
}

// The name field is the length plus one NUL, rounded up to a multiple of 16. A name of 15 needs
// exactly 16, while one of 16 needs 17 bytes and so takes 32; 31 and 32 straddle the next step in
// the same way.
TEST_F(Inotify, NamesArePaddedToSixteenWithAtLeastOneNul)
{
    struct {
        size_t name_len;
        u32 len;
    } const cases[] = {{1, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}};
    const long fd = init1();
    ASSERT_GE(add_watch(fd, "/", IN_CREATE), 0);
    for (const auto& c : cases) {
        const std::string name(c.name_len, 'n');
        touch("/" + name);
        // Reading inside the loop empties the queue each time, so the result is the size of
        // exactly one record.
        const long n = read_raw(fd, 4096);
        ASSERT_EQ(n, long(16 + c.len)) << c.name_len;
        std::vector<record> recs = parse(size_t(n));
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].len, c.len) << c.name_len;
        EXPECT_EQ(recs[0].name, name);
        // Checks the bytes behind the name itself: one byte for a name of 15, sixteen for a name
        // of 16.
        EXPECT_EQ(bytes_at(BIG + 16 + c.name_len, c.len - c.name_len), std::string(c.len - c.name_len, '\0'));
    }
}

TEST_F(Inotify, IdenticalNeighboursMergeOthersDoNot)
{
    touch("/f");
    const long fd = init1();
    // Opening and closing are left out of the mask, so the descriptor used for writing adds no
    // records. A watch on the file itself also gives records without a name, hence len 0 below.
    const long wd = add_watch(fd, "/f", IN_MODIFY | IN_ATTRIB);
    ASSERT_GT(wd, 0);
    const long w = open_rw("/f");
    ASSERT_GE(w, 0);

    ASSERT_EQ(write_file(w, "a"), 1);
    ASSERT_EQ(write_file(w, "b"), 1);
    // Both writes happen before the queue is read; merging is only possible while the earlier
    // event is still queued.
    EXPECT_EQ(drain(fd), (std::vector<record>{{int(wd), IN_MODIFY, 0, 0, ""}})) << "two modifications, one record";

    ASSERT_EQ(write_file(w, "a"), 1);
    ASSERT_EQ(do_chmod("/f", 0600), 0);
    ASSERT_EQ(write_file(w, "b"), 1);
    EXPECT_EQ(drain(fd), (std::vector<record>{{int(wd), IN_MODIFY, 0, 0, ""},
                                              {int(wd), IN_ATTRIB, 0, 0, ""},
                                              {int(wd), IN_MODIFY, 0, 0, ""}}))
        << "an event in between keeps them apart";
    EXPECT_EQ(sc(NR_close, ularg(w)), 0);

    // Different names of one mask stay apart too.
    const long dfd = init1();
    const long dwd = add_watch(dfd, "/", IN_CREATE);
    touch("/x");
    touch("/y");
    EXPECT_EQ(drain(dfd), (std::vector<record>{{int(dwd), IN_CREATE, 0, 16, "x"}, {int(dwd), IN_CREATE, 0, 16, "y"}}));
}

TEST_F(Inotify, ABufferSmallerThanTheNextRecordIsRefused)
{
    const long fd = init1();
    const long wd = add_watch(fd, "/", IN_CREATE);
    touch("/abc");
    touch("/de");
    // Sixteen bytes would hold the header but not the name. The refused record stays at the head
    // of the queue, as the reads further down show.
    EXPECT_EQ(read_raw(fd, 16), -EINVAL) << "the record with its name needs 32 bytes";
    EXPECT_EQ(read_raw(fd, 0), -EINVAL);
    // Only whole records: 40 bytes hold the first record and part of the next.
    ASSERT_EQ(read_raw(fd, 40), 32);
    EXPECT_EQ(parse(32), (std::vector<record>{{int(wd), IN_CREATE, 0, 16, "abc"}}));
    EXPECT_EQ(drain(fd), (std::vector<record>{{int(wd), IN_CREATE, 0, 16, "de"}})) << "nothing was lost";
    // The same 16 bytes that gave -EINVAL above give -EAGAIN now: with nothing queued there is no
    // record to measure the buffer against.
    EXPECT_EQ(read_raw(fd, 16), -EAGAIN) << "an empty non-blocking queue";
}

TEST_F(Inotify, AFullQueueEndsWithOneOverflowRecord)
{
    touch("/f");
    const long fd = init1();
    const long wd = add_watch(fd, "/f", IN_MODIFY | IN_ATTRIB);
    const long w = open_rw("/f");
    ASSERT_GE(w, 0);
    // Alternating events never merge: 16384 fill the queue, and the three
    // after them are lost.
    constexpr int limit = 16384;
    // The loop and the expected counts rest on the default limit, so a changed value stops the
    // test here instead of failing thousands of comparisons.
    ASSERT_EQ(inotify_max_queued_events, limit);
    // Even steps write and odd steps chmod, so no two neighbours are alike. Steps 0 to 16383 are
    // queued and 16384 to 16386 are dropped. Setting the same mode again still counts as an
    // attribute change.
    for (int i = 0; i < limit + 3; i++) {
        if (i % 2)
            ASSERT_EQ(do_chmod("/f", 0600), 0);
        else
            ASSERT_EQ(write_file(w, "x"), 1);
    }
    // The overflow record is held in addition to the limit and is counted like the others: 16385
    // nameless records of 16 bytes make 262160.
    EXPECT_EQ(fionread(fd), long(16 * (limit + 1)));
    // One read of 64 KiB takes 4096 nameless records, so drain() needs four full reads and a fifth
    // for the overflow record.
    std::vector<record> recs = drain(fd);
    ASSERT_EQ(recs.size(), size_t(limit + 1));
    for (int i = 0; i < limit; i++)
        ASSERT_EQ(recs[size_t(i)], (record{int(wd), i % 2 ? IN_ATTRIB : IN_MODIFY, 0, 0, ""})) << i;
    // Three lost events leave a single overflow record. It belongs to no watch, which is why its
    // wd is -1.
    EXPECT_EQ(recs.back(), (record{-1, IN_Q_OVERFLOW, 0, 0, ""}));

    // Once taken off, the queue takes events again.
    ASSERT_EQ(write_file(w, "x"), 1);
    EXPECT_EQ(drain(fd), (std::vector<record>{{int(wd), IN_MODIFY, 0, 0, ""}}));
    EXPECT_EQ(sc(NR_close, ularg(w)), 0);
}

// The refusals are checked from the outside in: first the mask, then the descriptor, then the path
// and the kind of inode it leads to, and last the permission on that inode.
TEST_F(Inotify, AddWatchRefusesBadMasksAndDescriptors)
{
    touch("/f");
    const long fd = init1();
    ASSERT_GE(fd, 0);
    struct {
        u32 mask;
        const char* why;
    } const bad[] = {
        {0, "no bit"},
        {0x1000, "open-exec is not a watch bit"},
        {IN_MODIFY | 0x1000, "nor together with others"},
        {IN_MODIFY | 0x10000, "permission bits"},
        {IN_MODIFY | 0x800000, "the gap below IN_ONLYDIR"},
        {IN_MODIFY | 0x8000000, "the child-event bit"},
        {IN_MODIFY | IN_MASK_ADD | IN_MASK_CREATE, "add and create together"},
    };
    for (const auto& b : bad)
        EXPECT_EQ(add_watch(fd, "/f", b.mask), -EINVAL) << b.why;

    // Descriptor 99 stands for one that is not open, which is told apart from an open file of the
    // wrong kind: -EBADF here, -EINVAL for the plain file below.
    EXPECT_EQ(add_watch(99, "/f", IN_MODIFY), -EBADF);
    const long plain = open_rw("/f");
    ASSERT_GE(plain, 0);
    EXPECT_EQ(add_watch(plain, "/f", IN_MODIFY), -EINVAL) << "not an inotify descriptor";
    EXPECT_EQ(rm_watch(plain, 1), -EINVAL);
    EXPECT_EQ(sc(NR_close, ularg(plain)), 0);
    EXPECT_EQ(rm_watch(99, 1), -EBADF);
    EXPECT_EQ(rm_watch(fd, 1), -EINVAL) << "no watch has that wd";

    EXPECT_EQ(add_watch(fd, "/missing", IN_MODIFY), -ENOENT);
    EXPECT_EQ(add_watch(fd, "/f", IN_MODIFY | IN_ONLYDIR), -ENOTDIR);
    ASSERT_EQ(do_mkdir("/d"), 0);
    ASSERT_EQ(symlink("/dl", "/d"), 0);
    // IN_ONLYDIR judges the inode at which the lookup ends. Through the link that is the directory
    // /d; with IN_DONT_FOLLOW it is the link itself, which is not a directory.
    EXPECT_GT(add_watch(fd, "/dl", IN_CREATE | IN_ONLYDIR), 0) << "the last link is followed";
    EXPECT_EQ(add_watch(fd, "/dl", IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW), -ENOTDIR);

    // Watching needs read permission on the inode.
    chmod("/f", 0);
    {
        // The caller must be an unprivileged user, because root would pass the permission check
        // even with mode 0. The inner block limits the changed credentials to this one call.
        opentest::with_creds as(opentest::plain_user(1000, 1000));
        EXPECT_EQ(add_watch(fd, "/f", IN_MODIFY), -EACCES);
    }
}

TEST_F(Inotify, InitRefusesUnknownFlagsAndSetsTheAskedOnes)
{
    // Only the non-blocking and close-on-exec flags are accepted. O_RDWR is refused even though it
    // is a valid open flag, since an instance is only ever read.
    EXPECT_EQ(sc(NR_inotify_init1, 0x1), -EINVAL);
    EXPECT_EQ(sc(NR_inotify_init1, O_RDWR), -EINVAL);
    const long fd = init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sc(NR_fcntl, ularg(fd), F_GETFL) & O_NONBLOCK, long(O_NONBLOCK));
    EXPECT_EQ(sc(NR_fcntl, ularg(fd), F_GETFD), long(FD_CLOEXEC));
    // The older call takes no flags, so its descriptor must show neither non-blocking mode nor
    // close-on-exec, and a read-only access mode.
    const long plain = sc(NR_inotify_init);
    ASSERT_GE(plain, 0);
    fds.push_back(plain);
    EXPECT_EQ(sc(NR_fcntl, ularg(plain), F_GETFL) & (O_NONBLOCK | O_ACCMODE), long(O_RDONLY));
    EXPECT_EQ(sc(NR_fcntl, ularg(plain), F_GETFD), 0);
}

// IN_ONLYDIR counts as enough of a mask to be accepted but names no event. A second tmpfs is
// mounted so that it can be unmounted under the watch, which is the one thing such a watch still
// reports.
TEST_F(Inotify, OnlyDirAloneWatchesForUnmountOnly)
{
    fs_type* tmpfs = get_fs_type("tmpfs");
    ASSERT_NE(tmpfs, nullptr);
    vfsmount* other = vfs_kern_mount(tmpfs, 0, "tmpfs", nullptr);
    put_filesystem(tmpfs);
    ASSERT_FALSE(IS_ERR(other));
    const long fd = init1();

    // Watch the other instance's root from inside it.
    const path saved = fs.root;
    // add_watch() takes a path, and the private mount has none in the test's tree. Moving root and
    // working directory there makes "/" mean its root.
    fs.root = fs.pwd = {other, other->mnt_root};
    const long wd = add_watch(fd, "/", IN_ONLYDIR);
    EXPECT_GT(wd, 0) << "IN_ONLYDIR alone on a directory is a watch";
    touch("/a");
    ASSERT_EQ(do_mkdir("/b"), 0);
    // The old root has to be back before the unmount, or the task would still stand inside the
    // file system being taken away.
    fs.root = fs.pwd = saved;
    EXPECT_EQ(drain(fd), std::vector<record>{}) << "no event bit was asked for";

    kern_unmount(other);
    settle();
    // Neither event was asked for; both are delivered regardless of the mask. Unlike the self
    // events, the unmount record of a directory carries IN_ISDIR.
    EXPECT_EQ(drain(fd), (std::vector<record>{{int(wd), IN_UNMOUNT | IN_ISDIR, 0, 0, ""},
                                              {int(wd), IN_IGNORED, 0, 0, ""}}));
    EXPECT_EQ(rm_watch(fd, wd), -EINVAL) << "the wd went with the file system";
}

TEST_F(Inotify, ReAddingReplacesOrAddsAndKeepsTheWd)
{
    touch("/f");
    const long fd = init1();
    const long wd = add_watch(fd, "/f", IN_MODIFY | IN_ONESHOT | IN_EXCL_UNLINK);
    ASSERT_GT(wd, 0);
    // fdinfo prints the mask in hex: IN_ONESHOT 80000000, IN_EXCL_UNLINK 4000000 and IN_MODIFY 2
    // give 84000002. The space at the end of the pattern stops a shorter mask from matching the
    // start of a longer one.
    EXPECT_NE(fdinfo_of(fd).find("mask:84000002 "), std::string::npos) << fdinfo_of(fd);

    EXPECT_EQ(add_watch(fd, "/f", IN_ATTRIB), wd);
    EXPECT_NE(fdinfo_of(fd).find("mask:4 "), std::string::npos) << "the mask and both flags are replaced";
    // IN_MASK_ADD joins the new bits to the old: 4 for IN_ATTRIB with 2 for IN_MODIFY gives 6.
    // Without it the call above replaced everything, flags included.
    EXPECT_EQ(add_watch(fd, "/f", IN_MODIFY | IN_MASK_ADD), wd);
    EXPECT_NE(fdinfo_of(fd).find("mask:6 "), std::string::npos) << fdinfo_of(fd);
    EXPECT_EQ(add_watch(fd, "/f", IN_OPEN | IN_MASK_CREATE), -EEXIST);
    EXPECT_NE(fdinfo_of(fd).find("mask:6 "), std::string::npos) << "a refused create changes nothing";

    // No longer one-shot: both events arrive and the watch stays.
    const long w = open_rw("/f");
    ASSERT_EQ(write_file(w, "a"), 1);
    ASSERT_EQ(do_chmod("/f", 0600), 0);
    EXPECT_EQ(drain(fd), (std::vector<record>{{int(wd), IN_MODIFY, 0, 0, ""}, {int(wd), IN_ATTRIB, 0, 0, ""}}));
    EXPECT_EQ(sc(NR_close, ularg(w)), 0);

    // A second file gets the next wd.
    touch("/g");
    // The calls that changed or refused the watch on /f used up no number, so the next new watch
    // is exactly one higher.
    EXPECT_EQ(add_watch(fd, "/g", IN_MODIFY), wd + 1);
}

// The first write delivers its event and removes the watch, which queues IN_IGNORED. The second
// write finds no watch, so no further record follows.
TEST_F(Inotify, OneShotEndsWithItsFirstEvent)
{
    touch("/f");
    const long fd = init1();
    const long wd = add_watch(fd, "/f", IN_MODIFY | IN_ONESHOT);
    const long w = open_rw("/f");
    ASSERT_EQ(write_file(w, "a"), 1);
    ASSERT_EQ(write_file(w, "b"), 1);
    ASSERT_EQ(do_chmod("/f", 0600), 0);
    EXPECT_EQ(drain(fd), (std::vector<record>{{int(wd), IN_MODIFY, 0, 0, ""}, {int(wd), IN_IGNORED, 0, 0, ""}}));
    EXPECT_EQ(rm_watch(fd, wd), -EINVAL);
    // With its only watch gone the instance has no line to print, so the text is empty rather than
    // showing a dead entry.
    EXPECT_EQ(fdinfo_of(fd), "");
    EXPECT_EQ(sc(NR_close, ularg(w)), 0);
}

TEST_F(Inotify, RemovingAWatchQueuesIgnored)
{
    touch("/f");
    const long fd = init1();
    const long wd = add_watch(fd, "/f", IN_MODIFY);
    EXPECT_EQ(rm_watch(fd, wd), 0);
    EXPECT_EQ(rm_watch(fd, wd), -EINVAL);
    const long w = open_rw("/f");
    ASSERT_EQ(write_file(w, "a"), 1);
    // The removal itself queues IN_IGNORED although the mask held only IN_MODIFY, and the write
    // made afterwards adds nothing.
    EXPECT_EQ(drain(fd), (std::vector<record>{{int(wd), IN_IGNORED, 0, 0, ""}}));
    EXPECT_EQ(sc(NR_close, ularg(w)), 0);
    EXPECT_EQ(ino("/f")->i_fsnotify_mask, 0u) << "the inode is no longer watched";
}

// A watch follows the inode and not the name: /d is renamed to /e and its removal is still
// reported under the same wd. Each deletion ends its watch, so IN_IGNORED closes both sequences
// and the numbers are no longer accepted.
TEST_F(Inotify, SelfEventsNeverCarryIsDirAndEndTheWatch)
{
    ASSERT_EQ(do_mkdir("/d"), 0);
    touch("/f");
    const long fd = init1();
    const long dwd = add_watch(fd, "/d", IN_MOVE_SELF | IN_DELETE_SELF);
    const long fwd = add_watch(fd, "/f", IN_DELETE_SELF);
    ASSERT_GT(dwd, 0);
    ASSERT_GT(fwd, 0);

    ASSERT_EQ(do_rename("/d", "/e"), 0);
    ASSERT_EQ(do_rmdir("/e"), 0);
    ASSERT_EQ(do_unlink("/f"), 0);
    settle();
    EXPECT_EQ(drain(fd), (std::vector<record>{{int(dwd), IN_MOVE_SELF, 0, 0, ""},
                                              {int(dwd), IN_DELETE_SELF, 0, 0, ""},
                                              {int(dwd), IN_IGNORED, 0, 0, ""},
                                              {int(fwd), IN_DELETE_SELF, 0, 0, ""},
                                              {int(fwd), IN_IGNORED, 0, 0, ""}}));
    EXPECT_EQ(rm_watch(fd, dwd), -EINVAL);
    EXPECT_EQ(rm_watch(fd, fwd), -EINVAL);
}

TEST_F(Inotify, ARenameGivesTwoRecordsWithOneCookie)
{
    ASSERT_EQ(do_mkdir("/d"), 0);
    ASSERT_EQ(do_mkdir("/d/sub"), 0);
    touch("/d/a");
    const long fd = init1();
    // IN_CREATE and IN_DELETE are asked for so that the count of four proves a rename inside the
    // directory produces neither.
    const long wd = add_watch(fd, "/d", IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE);
    ASSERT_EQ(do_rename("/d/a", "/d/b"), 0);
    ASSERT_EQ(do_rename("/d/sub", "/d/sub2"), 0);
    std::vector<record> recs = drain(fd);
    ASSERT_EQ(recs.size(), 4u);
    // The cookie's value is not predictable, so the first record is compared with its own cookie.
    // The real checks are that its partner carries the same one and that it is not zero.
    EXPECT_EQ(recs[0], (record{int(wd), IN_MOVED_FROM, recs[0].cookie, 16, "a"}));
    EXPECT_EQ(recs[1], (record{int(wd), IN_MOVED_TO, recs[0].cookie, 16, "b"}));
    EXPECT_NE(recs[0].cookie, 0u);
    EXPECT_EQ(recs[2], (record{int(wd), IN_MOVED_FROM | IN_ISDIR, recs[2].cookie, 16, "sub"}));
    EXPECT_EQ(recs[3], (record{int(wd), IN_MOVED_TO | IN_ISDIR, recs[2].cookie, 16, "sub2"}));
    EXPECT_NE(recs[2].cookie, recs[0].cookie) << "each rename has a cookie of its own";
}

TEST_F(Inotify, FionreadCountsWholeRecords)
{
    ASSERT_EQ(do_mkdir("/d"), 0);
    const long fd = init1();
    ASSERT_GT(add_watch(fd, "/d", IN_ATTRIB | IN_CREATE), 0);
    EXPECT_EQ(fionread(fd), 0);
    ASSERT_EQ(do_chmod("/d", 0700), 0);
    touch("/d/abc");
    EXPECT_EQ(fionread(fd), 48) << "16 for the nameless record, 32 for the one named abc";
    // A null result address gives -EFAULT, and an unknown request gives -ENOTTY. Neither disturbs
    // the queue: both records are still there for the drain below.
    EXPECT_EQ(sc(NR_ioctl, ularg(fd), FIONREAD, 0), -EFAULT);
    EXPECT_EQ(sc(NR_ioctl, ularg(fd), 0x5401, BUF), -ENOTTY);
    EXPECT_EQ(drain(fd).size(), 2u);
    EXPECT_EQ(fionread(fd), 0);
}

TEST_F(Inotify, PollIsReadyWhileEventsAreQueued)
{
    const long fd = init1();
    ASSERT_GT(add_watch(fd, "/", IN_CREATE), 0);
    EXPECT_EQ(poll_of(fd), 0u);
    touch("/a");
    // Polling takes nothing off the queue; readiness ends only once the drain has emptied it.
    EXPECT_EQ(poll_of(fd), EPOLLIN | EPOLLRDNORM);
    drain(fd);
    EXPECT_EQ(poll_of(fd), 0u);
}

TEST_F(Inotify, FdinfoListsEachWatchWithItsHandle)
{
    touch("/f");
    ASSERT_EQ(do_mkdir("/d"), 0);
    const long fd = init1();
    const long fwd = add_watch(fd, "/f", IN_MODIFY);
    const long dwd = add_watch(fd, "/d", IN_CREATE | IN_ONESHOT);
    inode* f = ino("/f");
    inode* d = ino("/d");
    // tmpfs names an inode by generation and number (type 1, three words).
    auto line = [](long wd, inode* i, u32 mask) {
        char head[128];
        snprintf(head, sizeof head, "inotify wd:%lx ino:%lx sdev:%x mask:%x ignored_mask:0 ", wd,
                 static_cast<unsigned long>(i->i_ino), unsigned(i->i_sb->s_dev), mask);
        u32 words[3] = {i->i_generation, u32(i->i_ino), 0};
        std::string hex;
        // The handle is printed byte by byte in memory order, so on a little-endian machine an
        // inode number of 2 shows as 02000000.
        for (unsigned k = 0; k < sizeof words; k++) {
            char b[3];
            snprintf(b, sizeof b, "%02x", reinterpret_cast<const unsigned char*>(words)[k]);
            hex += b;
        }
        return std::string(head) + "fhandle-bytes:c fhandle-type:1 f_handle:" + hex + "\n";
    };
    // Newest watch first, as the group lists its marks.
    EXPECT_EQ(fdinfo_of(fd), line(dwd, d, IN_CREATE | IN_ONESHOT) + line(fwd, f, IN_MODIFY));
}

// Counts are compared with their values at the start, as the user may already hold instances or
// watches. The extra reference to the ucounts keeps the counters readable after the close and is
// dropped at the end.
TEST_F(Inotify, ClosingGivesBackTheInstanceAndItsWatches)
{
    touch("/f");
    ucounts* uc = alloc_ucounts(&init_user_ns, current_euid());
    ASSERT_NE(uc, nullptr);
    const int instances = atomic_read(&uc->counts[UCOUNT_INOTIFY_INSTANCES]);
    const int watches = atomic_read(&uc->counts[UCOUNT_INOTIFY_WATCHES]);
    const long fd = init1();
    ASSERT_GT(add_watch(fd, "/f", IN_MODIFY), 0);
    ASSERT_GT(add_watch(fd, "/", IN_CREATE), 0);
    EXPECT_EQ(atomic_read(&uc->counts[UCOUNT_INOTIFY_INSTANCES]), instances + 1);
    EXPECT_EQ(atomic_read(&uc->counts[UCOUNT_INOTIFY_WATCHES]), watches + 2);
    EXPECT_NE(ino("/f")->i_fsnotify_mask, 0u);

    EXPECT_EQ(close(fd), 0);
    // Watches are torn down asynchronously after the close, so the counters and the inode mask are
    // read only after this wait.
    fsnotify_wait_marks_destroyed();
    EXPECT_EQ(atomic_read(&uc->counts[UCOUNT_INOTIFY_INSTANCES]), instances);
    EXPECT_EQ(atomic_read(&uc->counts[UCOUNT_INOTIFY_WATCHES]), watches);
    EXPECT_EQ(ino("/f")->i_fsnotify_mask, 0u);
    put_ucounts(uc);
}

// Tests that change limits use this fixture, because the limits are global and would leak into
// later tests. The per-user maxima live in one array of the user namespace, while the queue length
// is a variable of its own, so they are saved separately.
class InotifyLimits : public InotifyTest {
protected:
    int saved[UCOUNT_COUNTS] = {};
    int saved_queued = 0;
    void SetUp() override
    {
        InotifyTest::SetUp();
        std::memcpy(saved, init_user_ns.ucount_max, sizeof saved);
        saved_queued = inotify_max_queued_events;
    }
    void TearDown() override
    {
        std::memcpy(init_user_ns.ucount_max, saved, sizeof saved);
        inotify_max_queued_events = saved_queued;
        InotifyTest::TearDown();
    }
    // Points at the live value behind the sysctl, so assigning through it changes the limit for
    // the calls that follow, without going through the sysctl's own write path.
    static int* entry(const char* name)
    {
        ctl_table* t = find_sysctl_entry("fs/inotify", name);
        EXPECT_NE(t, nullptr) << name;
        return t ? static_cast<int*>(t->data) : nullptr;
    }
};

TEST_F(InotifyLimits, SysctlsHoldTheDefaults)
{
    EXPECT_EQ(*entry("max_user_instances"), 128);
    EXPECT_EQ(*entry("max_queued_events"), 16384);
    sysinfo_mem si{};
    si_meminfo(&si);
    // Only memory outside the high zone enters the calculation, so totalhigh is subtracted before
    // asking for the expected default.
    EXPECT_EQ(*entry("max_user_watches"), int(inotify_default_max_user_watches(si.totalram - si.totalhigh)));
    struct {
        unsigned long pages;
        unsigned long watches;
    } const table[] = {
        {0, 8192},                // the floor
        {32768, 8192},            // 128 MiB: 327 * 4096 / 764 = 1753, raised
        {262144, 14051},          // 1 GiB: 2621 * 4096 / 764
        {100000000, 1048576},     // the ceiling
    };
    // Each division rounds down. For 262144 pages, one percent is 2621; times 4096 that is
    // 10735616, and divided by 764 it gives 14051. The results are held between 8192 and 1048576.
    for (const auto& t : table)
        EXPECT_EQ(inotify_default_max_user_watches(t.pages), t.watches) << t.pages;
}

// Limits are set to the current use plus one, so exactly one more instance and one more watch fit,
// whatever the user already holds.
TEST_F(InotifyLimits, InstanceAndWatchLimitsPerUser)
{
    touch("/f");
    touch("/g");
    ucounts* uc = alloc_ucounts(&init_user_ns, current_euid());
    const int instances = atomic_read(&uc->counts[UCOUNT_INOTIFY_INSTANCES]);
    const int watches = atomic_read(&uc->counts[UCOUNT_INOTIFY_WATCHES]);
    put_ucounts(uc);

    *entry("max_user_instances") = instances + 1;
    const long fd = init1();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sc(NR_inotify_init1, 0), -EMFILE);

    *entry("max_user_watches") = watches + 1;
    const long wd = add_watch(fd, "/f", IN_MODIFY);
    ASSERT_GT(wd, 0);
    EXPECT_EQ(add_watch(fd, "/f", IN_ATTRIB), wd) << "changing a watch costs nothing";
    EXPECT_EQ(add_watch(fd, "/g", IN_MODIFY), -ENOSPC);
    // The new instance numbered its first watch 1, so a leftover of the refused one would be
    // listed as wd 2.
    EXPECT_EQ(fdinfo_of(fd).find("wd:2 "), std::string::npos) << "nothing stays of the refused watch";
    EXPECT_EQ(ino("/g")->i_fsnotify_mask, 0u);
    ASSERT_EQ(rm_watch(fd, wd), 0);
    // Removing the watch on /f makes room for /g under the same limit. The new wd is higher
    // because the freed number is not handed out again here.
    EXPECT_GT(add_watch(fd, "/g", IN_MODIFY), wd) << "the removed watch gave its count back";
}

// The limit is lowered only while the instance is created and raised again before any event. That
// only two of the four creates are queued shows that the group keeps the value it was made with;
// the overflow record comes on top of those two.
TEST_F(InotifyLimits, QueueLimitIsTakenWhenTheGroupIsMade)
{
    *entry("max_queued_events") = 2;
    const long fd = init1();
    *entry("max_queued_events") = 16384;
    const long wd = add_watch(fd, "/", IN_CREATE);
    touch("/a");
    touch("/b");
    touch("/c");
    touch("/d");
    EXPECT_EQ(drain(fd), (std::vector<record>{{int(wd), IN_CREATE, 0, 16, "a"},
                                              {int(wd), IN_CREATE, 0, 16, "b"},
                                              {-1, IN_Q_OVERFLOW, 0, 0, ""}}));
}

}  // namespace
