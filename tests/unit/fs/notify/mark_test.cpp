// Marks and connectors: one mark per group and object, group order on a
// connector, the object's mask, the inode reference and super-block count,
// acting once, lookups, the refused additions and removal by group.
#include <algorithm>
#include <functional>

#include <orvek/errno.h>

#include "notify_support.h"

namespace {

using namespace orvek;
using namespace notifytest;

// Drives the mark side of the notification core through the recording backend and checks what it
// leaves on one inode, /f, and on its super block. The tests allocate groups, attach marks with
// watch or add, and then compare the connector list, the object's mask, the reference counts and
// the group's log. In that log, freeing fills when a mark is taken out of use and freed only when
// its last reference is gone, so the two can differ for a while. Groups still alive at the end are
// destroyed by the base fixture, which takes their remaining marks along.
class Marks : public NotifyTest {
protected:
    inode* f = nullptr;
    superblock* sb = nullptr;
    void SetUp() override
    {
        // Has to come first: it initialises the core and sets up the root in which the file is
        // created.
        NotifyTest::SetUp();
        ASSERT_EQ(creat("/f"), 0);
        f = ino("/f");
        sb = f->i_sb;
    }
    // Follows the connector from first to next mark, so the result keeps list order. It takes no
    // lock, so nothing may add or remove marks meanwhile.
    std::vector<fsnotify_group*> connector_groups()
    {
        std::vector<fsnotify_group*> out;
        for (fsnotify_mark* m = fsnotify_first_mark(&f->i_fsnotify_marks); m; m = fsnotify_next_mark(m))
            out.push_back(m->group);
        return out;
    }
};

TEST_F(Marks, SecondMarkOfOneGroupOnOneObject)
{
    struct row {
        unsigned flags;
        int second;
    };
    // Both rows use the same inode. Without FSNOTIFY_GROUP_DUPS the second mark is refused and the
    // mask stays FS_MODIFY; with it, both masks are combined.
    for (row r : {row{0, -EEXIST}, row{FSNOTIFY_GROUP_DUPS, 0}}) {
        SCOPED_TRACE(r.flags);
        tgroup* t = group(&inode_ops, r.flags);
        tmark* first = watch(t, "/f", FS_MODIFY);
        // Starts at 1, which neither row expects, so an error that is never written shows up as a
        // failure.
        int err = 1;
        tmark* second = watch(t, "/f", FS_ACCESS, &err);
        EXPECT_EQ(err, r.second);
        EXPECT_EQ(second != nullptr, r.second == 0);
        EXPECT_EQ(f->i_fsnotify_mask, r.second ? FS_MODIFY : (FS_MODIFY | FS_ACCESS));
        if (r.second) {
            // The refused mark is already gone, so its id is derived: add numbers a mark before
            // attaching it, which makes this one first->id + 1.
            EXPECT_EQ(t->lg.freed, std::vector<int>{first->id + 1}) << "a refused mark is released at once";
        }
        // Destroyed here, not in TearDown, so that the next row starts with an unmarked inode.
        destroy(t);
        EXPECT_EQ(f->i_fsnotify_marks, nullptr);
    }
}

TEST_F(Marks, ConnectorListIsInGroupOrder)
{
    tgroup* a = group();
    tgroup* b = group();
    tgroup* c = group();
    // Set before any mark goes on, so that the priority is there when c's mark is placed.
    c->g->priority = 1;
    watch(a, "/f", FS_MODIFY);
    watch(c, "/f", FS_MODIFY);
    watch(b, "/f", FS_MODIFY);
    // Groups of equal priority are ordered by address, highest first. Addresses differ between
    // runs, so the expected order is computed. Marks go on as a, c, b, which means plain insertion
    // order cannot pass.
    std::vector<fsnotify_group*> low = {a->g, b->g};
    std::sort(low.begin(), low.end(), std::greater<>());
    EXPECT_EQ(connector_groups(), (std::vector<fsnotify_group*>{c->g, low[0], low[1]}));
}

TEST_F(Marks, ObjectMaskInodeReferenceAndSuperBlockCount)
{
    // Others may already hold the inode, so later counts are compared with this starting value.
    int refs = atomic_read(&f->i_count);
    EXPECT_EQ(atomic_read(&sb->s_fsnotify_connectors), 0);
    tgroup* a = group();
    tgroup* b = group();
    tmark* ma = watch(a, "/f", FS_MODIFY);
    EXPECT_EQ(atomic_read(&sb->s_fsnotify_connectors), 2) << "the connector and its inode reference";
    EXPECT_EQ(atomic_read(&f->i_count), refs + 1);
    tmark* mb = watch(b, "/f", FS_ACCESS | FS_CLOSE_WRITE);
    EXPECT_EQ(atomic_read(&sb->s_fsnotify_connectors), 2) << "one connector for the object";
    EXPECT_EQ(atomic_read(&f->i_count), refs + 1);
    EXPECT_EQ(f->i_fsnotify_mask, FS_MODIFY | FS_ACCESS | FS_CLOSE_WRITE);

    // A changed mark mask counts once recomputed.
    mb->fsn.mask = FS_ATTRIB;
    // The mask is rebuilt from the marks, not just widened: FS_ACCESS and FS_CLOSE_WRITE disappear
    // because no mark asks for them now.
    fsnotify_recalc_mask(f->i_fsnotify_marks);
    EXPECT_EQ(f->i_fsnotify_mask, FS_MODIFY | FS_ATTRIB);
    // A null connector must be accepted.
    fsnotify_recalc_mask(nullptr);

    // The other mark keeps the connector alive, so the inode reference stays until that one goes
    // too.
    unwatch(ma);
    EXPECT_EQ(f->i_fsnotify_mask, FS_ATTRIB);
    EXPECT_EQ(atomic_read(&f->i_count), refs + 1);
    unwatch(mb);
    EXPECT_EQ(f->i_fsnotify_mask, 0u);
    EXPECT_EQ(f->i_fsnotify_marks, nullptr) << "the connector left the inode";
    EXPECT_EQ(atomic_read(&f->i_count), refs) << "the marks' inode reference was given back";
    EXPECT_EQ(atomic_read(&sb->s_fsnotify_connectors), 0);
    // The backend gets the marks back only from the delayed release, after
    // a grace period in which a running dispatch may still see them.
    EXPECT_TRUE(a->lg.freed.empty());
    EXPECT_TRUE(b->lg.freed.empty());
    fsnotify_wait_marks_destroyed();
    EXPECT_EQ(a->lg.freed.size() + b->lg.freed.size(), 2u);
}

TEST_F(Marks, DetachAndFreeActOnce)
{
    tgroup* t = group();
    tmark* m = watch(t, "/f", FS_MODIFY);
    fsnotify_get_mark(&m->fsn);  // keeps it past its release
    // Both detach calls run under the group lock, as the mark leaves the group's marks_list there.
    fsnotify_group_lock(t->g);
    fsnotify_detach_mark(&m->fsn);
    fsnotify_detach_mark(&m->fsn);
    fsnotify_group_unlock(t->g);
    EXPECT_FALSE(m->fsn.flags & FSNOTIFY_MARK_FLAG_ATTACHED);
    EXPECT_TRUE(list_empty(&t->g->marks_list));
    fsnotify_free_mark(&m->fsn);
    // A second call into freeing_mark would put the backend's reference twice and use up the one
    // taken above.
    fsnotify_free_mark(&m->fsn);
    EXPECT_EQ(t->lg.freeing, std::vector<int>{m->id});
    // Still on the connector while referenced, but no longer counted.
    EXPECT_EQ(f->i_fsnotify_mask, FS_MODIFY) << "the mask is recomputed when the mark leaves";
    // Saved now, because the put drops the last reference and the mark may be deleted after it.
    int id = m->id;
    fsnotify_put_mark(&m->fsn);
    EXPECT_EQ(f->i_fsnotify_mask, 0u);
    EXPECT_EQ(f->i_fsnotify_marks, nullptr);
    fsnotify_wait_marks_destroyed();
    EXPECT_EQ(t->lg.freed, std::vector<int>{id});
}

TEST_F(Marks, FindReturnsTheGroupsAttachedMarkReferenced)
{
    tgroup* a = group();
    tgroup* b = group();
    EXPECT_EQ(fsnotify_find_inode_mark(f, a->g), nullptr);
    tmark* m = watch(a, "/f", FS_MODIFY);
    // The inode has a connector by now, so this covers a lookup that finds marks, but none of
    // group b.
    EXPECT_EQ(fsnotify_find_inode_mark(f, b->g), nullptr);
    unsigned refs = refcount_read(&m->fsn.refcnt);
    fsnotify_mark* found = fsnotify_find_inode_mark(f, a->g);
    EXPECT_EQ(found, &m->fsn);
    // A successful lookup adds a reference that the caller has to put.
    EXPECT_EQ(refcount_read(&m->fsn.refcnt), refs + 1);
    fsnotify_put_mark(found);

    // Keeps the mark valid after fsnotify_free_mark, in which the backend gives up its own
    // reference. The final put releases it.
    fsnotify_get_mark(&m->fsn);
    fsnotify_group_lock(a->g);
    fsnotify_detach_mark(&m->fsn);
    fsnotify_group_unlock(a->g);
    EXPECT_EQ(fsnotify_find_inode_mark(f, a->g), nullptr) << "a detached mark is not found";
    fsnotify_free_mark(&m->fsn);
    fsnotify_put_mark(&m->fsn);
}

TEST_F(Marks, RefusedAdditionsLeaveNothingAttached)
{
    const kernel_fsid_t one = {{1, 2}};
    const kernel_fsid_t other = {{3, 4}};
    const kernel_fsid_t zero = {{0, 0}};
    struct row {
        const char* what;
        const kernel_fsid_t* first;  // of a mark of another group, added before
        int type;
        const kernel_fsid_t* fsid;
        int expected;
    };
    // The stored id may be repeated or left out by a later mark, but not changed: {1, 2} followed
    // by {3, 4} gives -EXDEV. The zero id is refused although the earlier mark stored none.
    const row rows[] = {
        {"same id", &one, FSNOTIFY_OBJ_TYPE_INODE, &one, 0},
        {"id where none was stored", nullptr, FSNOTIFY_OBJ_TYPE_INODE, &one, 0},
        {"no id where one is stored", &one, FSNOTIFY_OBJ_TYPE_INODE, nullptr, 0},
        {"other id", &one, FSNOTIFY_OBJ_TYPE_INODE, &other, -EXDEV},
        {"zero id", nullptr, FSNOTIFY_OBJ_TYPE_INODE, &zero, -ENODEV},
        {"bad object type", nullptr, 7, nullptr, -EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tgroup* base = group();
        tgroup* t = group();
        // The bad type row skips this, so its refusal happens on an inode without a connector.
        if (r.first || r.fsid)
            add(base, &f->i_fsnotify_marks, FSNOTIFY_OBJ_TYPE_INODE, FS_ACCESS, nullptr, r.first);
        int err = 1;
        tmark* m = add(t, &f->i_fsnotify_marks, r.type, FS_MODIFY, &err, r.fsid);
        EXPECT_EQ(err, r.expected);
        if (r.expected) {
            EXPECT_EQ(m, nullptr);
            EXPECT_TRUE(list_empty(&t->g->marks_list));
            // Only FS_MODIFY is tested, since the earlier mark may rightly have left FS_ACCESS in
            // the mask.
            EXPECT_EQ(f->i_fsnotify_mask & FS_MODIFY, 0u);
        } else {
            EXPECT_EQ(f->i_fsnotify_mask, FS_ACCESS | FS_MODIFY);
            if (r.fsid) {
                EXPECT_TRUE(f->i_fsnotify_marks->flags & FSNOTIFY_CONN_FLAG_HAS_FSID);
            }
        }
        destroy(t);
        destroy(base);
        EXPECT_EQ(f->i_fsnotify_marks, nullptr);
        EXPECT_EQ(atomic_read(&sb->s_fsnotify_connectors), 0);
    }
}

TEST_F(Marks, ClearByGroupTakesOneObjectTypeOrAll)
{
    tgroup* t = group(&group_ops);
    tgroup* other = group(&group_ops);
    tmark* on_inode = watch(t, "/f", FS_MODIFY);
    tmark* on_sb = add(t, fsnotify_sb_connp(sb), FSNOTIFY_OBJ_TYPE_SB, FS_MODIFY);
    tmark* kept = watch(other, "/f", FS_MODIFY);
    EXPECT_EQ(sb->s_fsnotify_mask, FS_MODIFY);
    // Ids are copied before clearing, after which the marks may be deleted.
    int inode_id = on_inode->id;
    int sb_id = on_sb->id;

    fsnotify_clear_marks_by_group(t->g, FSNOTIFY_OBJ_TYPE_INODE);
    EXPECT_EQ(t->lg.freeing, std::vector<int>{inode_id});
    EXPECT_EQ(sb->s_fsnotify_mask, FS_MODIFY);
    EXPECT_EQ(connector_groups(), std::vector<fsnotify_group*>{other->g});

    // -1 selects all object types. Only the super-block mark is left, so the log grows by sb_id
    // alone.
    fsnotify_clear_marks_by_group(t->g, -1);
    EXPECT_EQ(t->lg.freeing, (std::vector<int>{inode_id, sb_id}));
    EXPECT_EQ(sb->s_fsnotify_marks, nullptr);
    EXPECT_EQ(sb->s_fsnotify_mask, 0u);
    EXPECT_TRUE(other->lg.freeing.empty());
    EXPECT_EQ(kept->fsn.group, other->g);
}

// A super-block mark reaches a backend that handles whole events, with the
// kinds that matched in the report mask.
TEST_F(Marks, SuperBlockMarkReachesAWholeEventBackend)
{
    tgroup* t = group(&group_ops);
    add(t, fsnotify_sb_connp(sb), FSNOTIFY_OBJ_TYPE_SB, FS_MODIFY);
    watch(t, "/f", FS_MODIFY);
    write_byte("/f");
    ASSERT_EQ(t->lg.events.size(), 1u) << "one delivery per group";
    // Opening and closing the file add no records, as both marks ask for FS_MODIFY only.
    EXPECT_EQ(t->lg.events[0].mask, FS_MODIFY);
    EXPECT_EQ(t->lg.events[0].ino, f);
    // One bit for each kind of mark that matched, both in the same delivery.
    EXPECT_EQ(t->lg.events[0].report_mask, (1u << FSNOTIFY_ITER_TYPE_SB) | (1u << FSNOTIFY_ITER_TYPE_INODE));
}

}  // namespace
