// Dispatch of file-system events to marks: child events through the
// parent with the name and to the child's own marks without it, special
// files, the lazily cleared parent-watched flag, rename and delete reports.
#include <algorithm>
#include <tuple>

#include <orvek/binfmts.h>
#include <orvek/dirent.h>
#include <orvek/fcntl.h>
#include <orvek/namei.h>
#include <orvek/stat.h>

#include "notify_support.h"

namespace {

using namespace orvek;
using namespace notifytest;

// Runs file operations on a small tree and checks what the marks' groups log for them. Each test
// begins with the directory /d holding the file /d/f, attaches marks through watch, performs its
// operations and reads the group's lg.events, where order, mask, name and mark id matter; one test
// also follows the parent-watched flag of the dentries. Marks must be attached before the
// operation they are to see. Where a report depends on deferred work, settle has to run before the
// log is read.
class Dispatch : public NotifyTest {
protected:
    void SetUp() override
    {
        NotifyTest::SetUp();
        ASSERT_EQ(mkdir("/d"), 0);
        ASSERT_EQ(creat("/d/f"), 0);
    }
};

TEST_F(Dispatch, ChildWriteReachesDirectoryWithNameAndChildMarkWithout)
{
    tgroup* g1 = group();
    tgroup* g2 = group();
    tmark* dir_mark = watch(g1, "/d", FS_MODIFY | FS_EVENT_ON_CHILD);
    tmark* own_mark = watch(g1, "/d/f", FS_MODIFY);
    tmark* other = watch(g2, "/d/f", FS_MODIFY);
    write_byte("/d/f");

    inode* d = ino("/d");
    inode* f = ino("/d/f");
    // One write gives this group two records because it holds two marks that match, and each mark
    // is told separately. The directory's mark comes first, so the indexes below depend on that
    // order.
    ASSERT_EQ(g1->lg.events.size(), 2u);
    const record& first = g1->lg.events[0];
    EXPECT_EQ(first.mark, dir_mark->id);
    EXPECT_EQ(first.mask, FS_MODIFY | FS_EVENT_ON_CHILD);
    EXPECT_EQ(first.ino, f);
    EXPECT_EQ(first.dir, d);
    EXPECT_EQ(first.name, "f");
    const record& second = g1->lg.events[1];
    EXPECT_EQ(second.mark, own_mark->id);
    EXPECT_EQ(second.mask, FS_MODIFY);
    EXPECT_EQ(second.ino, f);
    // The mark on the file itself gets neither directory nor name, and its mask lacks
    // FS_EVENT_ON_CHILD; that is how a backend tells the two reports apart.
    EXPECT_EQ(second.dir, nullptr);
    EXPECT_EQ(second.name, "");

    ASSERT_EQ(g2->lg.events.size(), 1u);
    EXPECT_EQ(g2->lg.events[0].mark, other->id);
    EXPECT_EQ(g2->lg.events[0].mask, FS_MODIFY);
    EXPECT_EQ(g2->lg.events[0].dir, nullptr);
}

TEST_F(Dispatch, EventsOutsideTheMarksMasksAreNotDelivered)
{
    tgroup* g = group();
    watch(g, "/d", FS_CLOSE_WRITE | FS_EVENT_ON_CHILD);
    watch(g, "/d/f", FS_ACCESS);
    write_byte("/d/f");
    // Open and modify interest nobody; the close reaches the directory only.
    ASSERT_EQ(g->lg.events.size(), 1u);
    EXPECT_EQ(g->lg.events[0].mask, FS_CLOSE_WRITE | FS_EVENT_ON_CHILD);
    EXPECT_EQ(g->lg.events[0].name, "f");
}

TEST_F(Dispatch, OpenReportsOpenOnTheFile)
{
    tgroup* g = group();
    watch(g, "/d/f", FS_OPEN | FS_CLOSE_NOWRITE);
    int err = 0;
    file* f = open("/d/f", O_RDONLY, &err);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(g->lg.events.size(), 1u);
    EXPECT_EQ(g->lg.events[0].mask, FS_OPEN);
    fput(f);
    // The close is reported when the file is released, so the pending work is settled before the
    // log is counted again. The open stays at index 0 and the close is appended at index 1.
    settle();
    ASSERT_EQ(g->lg.events.size(), 2u);
    EXPECT_EQ(g->lg.events[1].mask, FS_CLOSE_NOWRITE);
}

// An open for execution reports its own event beside the open.
TEST_F(Dispatch, ExecutionOpenReportsOpenExec)
{
    chmod("/d/f", 0755);
    tgroup* g = group();
    watch(g, "/d/f", FS_OPEN | FS_OPEN_EXEC);
    file* f = open_exec("/d/f");
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    // Both bits arrive merged in a single record, so a count of two would be wrong here.
    ASSERT_EQ(g->lg.events.size(), 1u);
    EXPECT_EQ(g->lg.events[0].mask, FS_OPEN | FS_OPEN_EXEC);
    // Lifts the denial of writers that goes with an execution open, while the reference still
    // keeps the file alive.
    allow_write_access(f);
    fput(f);
    settle();
}

// Reading or writing a FIFO is no change of its directory; a regular file
// in the same place is. The object's own mark sees both kinds.
TEST_F(Dispatch, SpecialFileInputAndOutputDoNotReachTheDirectory)
{
    ASSERT_EQ(mknod("/d/p", S_IFIFO | 0644), 0);
    struct row {
        const char* name;
        bool dir_sees_io;
    };
    // Each row makes its own two groups and destroys them at the end, so the marks on /d from the
    // first row cannot log the second row's events.
    for (row r : {row{"/d/f", true}, row{"/d/p", false}}) {
        SCOPED_TRACE(r.name);
        tgroup* gd = group();
        tgroup* gf = group();
        watch(gd, "/d", FS_ACCESS | FS_MODIFY | FS_ATTRIB | FS_EVENT_ON_CHILD);
        watch(gf, r.name, FS_ACCESS | FS_MODIFY);
        write_and_read_byte(r.name);

        std::vector<u32> own;
        for (const record& e : gf->lg.events)
            own.push_back(e.mask);
        // The byte is written before it is read, hence modify first. Opens and closes are outside
        // the mask and leave no record.
        EXPECT_EQ(own, (std::vector<u32>{FS_MODIFY, FS_ACCESS}));
        EXPECT_EQ(gd->lg.events.size(), r.dir_sees_io ? 2u : 0u);

        // Empties the log so that the mode change is counted alone: for /d/f it already holds two
        // records, for /d/p none.
        gd->lg.events.clear();
        change_mode(r.name, 0600);
        ASSERT_EQ(gd->lg.events.size(), 1u);
        EXPECT_EQ(gd->lg.events[0].mask, FS_ATTRIB | FS_EVENT_ON_CHILD);
        // Dropping three characters removes the "/d/" prefix, so "/d/p" is expected as "p".
        EXPECT_EQ(gd->lg.events[0].name, std::string(r.name).substr(3));
        destroy(gd);
        destroy(gf);
    }
}

TEST_F(Dispatch, ParentWatchedFlagIsSetOnStartAndClearedLazily)
{
    // A second child lets the end of the test show that the flag is cleared for one name at a
    // time.
    ASSERT_EQ(creat("/d/g"), 0);
    dentry* f = dentry_of("/d/f");
    EXPECT_FALSE(f->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);

    tgroup* g = group();
    // A mask without child events does not make the directory watch.
    tmark* plain = watch(g, "/d", FS_MODIFY);
    EXPECT_FALSE(f->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
    unwatch(plain);

    tmark* m = watch(g, "/d", FS_MODIFY | FS_EVENT_ON_CHILD);
    EXPECT_TRUE(f->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
    EXPECT_TRUE(dentry_of("/d/g")->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
    // A name made while the directory watches is flagged when it gets its inode.
    ASSERT_EQ(creat("/d/h"), 0);
    EXPECT_TRUE(dentry_of("/d/h")->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);

    unwatch(m);
    EXPECT_EQ(ino("/d")->i_fsnotify_mask, 0u);
    EXPECT_TRUE(f->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED) << "stopping costs nothing until the next event";
    // The super block must still have a connector for the event to be looked at.
    tgroup* other = group();
    watch(other, "/d/g", FS_ACCESS);
    // This write finds the flag still set on f although /d no longer watches, and clears it for f
    // alone. No event touches the name g, so its flag stays, and the first group logs nothing.
    write_byte("/d/f");
    EXPECT_FALSE(f->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
    EXPECT_TRUE(dentry_of("/d/g")->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
    EXPECT_TRUE(g->lg.events.empty());
}

TEST_F(Dispatch, RenameInsideOneDirectory)
{
    tgroup* g = group();
    tmark* dir_mark = watch(g, "/d", FS_RENAME | FS_MOVE);
    tmark* self = watch(g, "/d/f", FS_MOVE_SELF);
    inode* d = ino("/d");
    inode* f = ino("/d/f");
    ASSERT_EQ(rename("/d/f", "/d/g"), 0);

    // A reference to the live log, not a copy: records of the second rename show up in it too.
    const auto& ev = g->lg.events;
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].mask, FS_RENAME);
    EXPECT_EQ(ev[0].mark, dir_mark->id);
    EXPECT_EQ(ev[0].name, "f");
    EXPECT_EQ(ev[0].dir, d);
    // Only the moved-from and moved-to pair shares a non-zero cookie; the FS_RENAME record carries
    // 0.
    EXPECT_EQ(ev[0].cookie, 0u);
    EXPECT_EQ(ev[1].mask, FS_MOVED_FROM);
    EXPECT_EQ(ev[1].name, "f");
    EXPECT_EQ(ev[1].ino, f);
    EXPECT_EQ(ev[2].mask, FS_MOVED_TO);
    EXPECT_EQ(ev[2].name, "g");
    EXPECT_NE(ev[1].cookie, 0u);
    EXPECT_EQ(ev[1].cookie, ev[2].cookie);
    EXPECT_EQ(ev[3].mask, FS_MOVE_SELF);
    EXPECT_EQ(ev[3].mark, self->id);
    EXPECT_EQ(ev[3].dir, nullptr);

    // The next rename has a cookie of its own.
    ASSERT_EQ(rename("/d/g", "/d/f"), 0);
    // Each rename adds four records, so the second one's moved-from is at 4 + 1 = 5 and its
    // moved-to at 6.
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_NE(ev[5].cookie, ev[1].cookie);
    EXPECT_EQ(ev[5].cookie, ev[6].cookie);
}

TEST_F(Dispatch, RenameAcrossDirectoriesGivesNoRenameEventToPerMarkBackends)
{
    ASSERT_EQ(mkdir("/e"), 0);
    ASSERT_EQ(mkdir("/d/sub"), 0);
    tgroup* g = group();
    tmark* from = watch(g, "/d", FS_RENAME | FS_MOVE);
    tmark* to = watch(g, "/e", FS_RENAME | FS_MOVE);
    ASSERT_EQ(rename("/d/sub", "/e/sub"), 0);

    const auto& ev = g->lg.events;
    // Both marks ask for FS_RENAME, yet only the two move halves arrive, one for each directory,
    // joined by their cookie. FS_ISDIR is set because the moved object is a directory.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].mark, from->id);
    EXPECT_EQ(ev[0].mask, FS_MOVED_FROM | FS_ISDIR);
    EXPECT_EQ(ev[0].name, "sub");
    EXPECT_EQ(ev[1].mark, to->id);
    EXPECT_EQ(ev[1].mask, FS_MOVED_TO | FS_ISDIR);
    EXPECT_EQ(ev[0].cookie, ev[1].cookie);
}

TEST_F(Dispatch, RenameOverATargetReportsItsAttributeChange)
{
    ASSERT_EQ(creat("/d/t"), 0);
    tgroup* g = group();
    tmark* target = watch(g, "/d/t", FS_ATTRIB | FS_DELETE_SELF);
    // The id is copied now because the mark may be gone once the rename has removed its inode.
    int id = target->id;
    ASSERT_EQ(rename("/d/f", "/d/t"), 0);
    settle();
    std::vector<std::pair<int, u32>> got;
    for (const record& e : g->lg.events)
        got.emplace_back(e.mark, e.mask);
    // The replaced inode loses its last link as well.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<int, u32>>{{id, FS_ATTRIB}, {id, FS_DELETE_SELF}}));
}

TEST_F(Dispatch, UnlinkReportsDeleteToDirectoryAndDeleteSelfThenDropsTheMarks)
{
    tgroup* g = group();
    tmark* dir_mark = watch(g, "/d", FS_DELETE);
    tmark* self = watch(g, "/d/f", FS_DELETE_SELF);
    int self_id = self->id;
    superblock* sb = ino("/d")->i_sb;
    // Two connectors, each holding its inode.
    EXPECT_EQ(atomic_read(&sb->s_fsnotify_connectors), 4);
    ASSERT_EQ(unlink("/d/f"), 0);
    settle();

    // The name's removal releases the last link first, so the file's own
    // report may come before the directory's.
    std::vector<std::tuple<int, u32, std::string>> got;
    for (const record& e : g->lg.events)
        got.emplace_back(e.mark, e.mask, e.name);
    // Tuples sort by mark id first, so the expected list relies on the directory's mark, made
    // first, having the smaller id.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::tuple<int, u32, std::string>>{{dir_mark->id, FS_DELETE, "f"},
                                                                    {self_id, FS_DELETE_SELF, ""}}));
    // Removal has two stages: the group hears that the mark is being freed by the time the work
    // has settled, while the freed list is checked only after waiting for the marks' destruction.
    EXPECT_EQ(g->lg.freeing, std::vector<int>{self_id});
    // Each marked inode counts twice, once for its connector and once for the reference on it: 2 x
    // 2 = 4 before, 2 with only /d left.
    EXPECT_EQ(atomic_read(&sb->s_fsnotify_connectors), 2) << "the file's connector and its inode reference went";
    fsnotify_wait_marks_destroyed();
    EXPECT_EQ(g->lg.freed, std::vector<int>{self_id});
}

TEST_F(Dispatch, DirectoryEventsCarryTheDirectoryBit)
{
    tgroup* g = group();
    watch(g, "/d", FS_CREATE | FS_DELETE | FS_EVENT_ON_CHILD | FS_ATTRIB);
    ASSERT_EQ(do_mkdirat(AT_FDCWD, getname_kernel("/d/sub"), 0755), 0);
    change_mode("/d/sub", 0700);
    ASSERT_EQ(do_rmdir(AT_FDCWD, getname_kernel("/d/sub")), 0);
    std::vector<std::pair<u32, std::string>> got;
    for (const record& e : g->lg.events)
        got.emplace_back(e.mask, e.name);
    // Making and removing a name are events of /d itself, so they lack FS_EVENT_ON_CHILD. The mode
    // change happens to the child and reaches /d as its parent, so it has the bit.
    EXPECT_EQ(got, (std::vector<std::pair<u32, std::string>>{
                       {FS_CREATE | FS_ISDIR, "sub"},
                       {FS_ATTRIB | FS_ISDIR | FS_EVENT_ON_CHILD, "sub"},
                       {FS_DELETE | FS_ISDIR, "sub"},
                   }));
}

// Listing a directory is an access of the directory, for its own marks and
// its parent's.
TEST_F(Dispatch, ListingADirectoryReportsItsAccess)
{
    ASSERT_EQ(mkdir("/d/sub"), 0);
    tgroup* g = group();
    watch(g, "/d", FS_ACCESS | FS_EVENT_ON_CHILD);
    watch(g, "/d/sub", FS_ACCESS);
    int err = 0;
    file* f = open("/d/sub", O_RDONLY | O_DIRECTORY, &err);
    ASSERT_NE(f, nullptr) << err;
    // ctx has to stay the first member, since the actor gets only a pointer to it and casts that
    // back to the counter.
    struct counter {
        dir_context ctx;
        int seen = 0;
    } c;
    // Returning true asks for further entries; false would end the listing early and spoil the
    // count.
    c.ctx.actor = [](dir_context* ctx, const char*, int, loff_t, u64, unsigned) {
        reinterpret_cast<counter*>(ctx)->seen++;
        return true;
    };
    EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
    EXPECT_EQ(c.seen, 2) << "dot and dot-dot";
    std::vector<std::pair<u32, std::string>> got;
    for (const record& e : g->lg.events)
        got.emplace_back(e.mask, e.name);
    // One listing gives one access for each mark, however many entries were seen: the parent's
    // with the name first, then the directory's own without it.
    EXPECT_EQ(got, (std::vector<std::pair<u32, std::string>>{
                       {FS_ACCESS | FS_ISDIR | FS_EVENT_ON_CHILD, "sub"},
                       {FS_ACCESS | FS_ISDIR, ""},
                   }));
    fput(f);
    settle();
}

}  // namespace
