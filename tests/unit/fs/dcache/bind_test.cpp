// Binding dentries to inodes: splicing aliases, deletion in place, O_TMPFILE
// names, anonymous dentries, and the names of moved and exchanged dentries.
#include "vfs_support.h"

namespace {

using vfs_test::make_inode;
using vfs_test::name;
using vfs_test::pseudo_sb;

// Gives each test a tree of one root directory. A test puts the dentries it holds itself, as
// TearDown can free only unused ones.
class BindTest : public vfs_test::VfsTest {
protected:
    void SetUp() override
    {
        VfsTest::SetUp();
        root_ = orvek::d_make_root(make_inode(sb_.get(), true));
    }
    void TearDown() override
    {
        // Children pin their parent and dentries pin their inodes, so the children go first, then
        // the root, then the inodes.
        orvek::shrink_dcache_parent(root_);
        orvek::dput(root_);
        orvek::shrink_dcache_sb(sb_.get());
        orvek::evict_inodes(sb_.get());
        VfsTest::TearDown();
    }
    // The caller gets one reference to the new hashed dentry, which takes over the caller's
    // reference to ino; a null ino makes a negative dentry.
    orvek::dentry* child(orvek::dentry* parent, const std::string& text, orvek::inode* ino)
    {
        name n(parent, text);
        orvek::dentry* d = orvek::d_alloc(parent, &n);
        orvek::d_add(d, ino);
        return d;
    }
    std::string text(const orvek::dentry* d)
    {
        return std::string(reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
    }
    pseudo_sb sb_;
    orvek::dentry* root_ = nullptr;
};

TEST_F(BindTest, SpliceAliasTable)
{
    // A file with an alias gets a further alias.
    orvek::inode* file = make_inode(sb_.get(), false);
    orvek::dentry* first = child(root_, "first", file);
    name n2(root_, "second");
    orvek::dentry* second = orvek::d_alloc(root_, &n2);
    // The call consumes an inode reference, so igrab supplies one besides that held through first.
    // Null means that the dentry passed in was used itself.
    EXPECT_EQ(orvek::d_splice_alias(orvek::igrab(file), second), nullptr);
    EXPECT_EQ(second->d_inode, file);
    EXPECT_FALSE(orvek::d_unhashed(second));
    EXPECT_EQ(orvek::hlist_count_nodes(&file->i_dentry), 2u);

    // A directory with a disconnected alias: the alias moves into the name
    // and is returned; the new dentry stays unhashed.
    orvek::inode* dir = make_inode(sb_.get(), true);
    orvek::dentry* anon = orvek::d_obtain_alias(orvek::igrab(dir));
    ASSERT_FALSE(orvek::IS_ERR(anon));
    EXPECT_TRUE(anon->d_flags & orvek::DCACHE_DISCONNECTED);
    EXPECT_TRUE(orvek::IS_ROOT(anon));
    name nd(root_, "found");
    orvek::dentry* fresh = orvek::d_alloc(root_, &nd);
    // anon and res are now two references to one dentry, so both are put at the end.
    orvek::dentry* res = orvek::d_splice_alias(orvek::igrab(dir), fresh);
    EXPECT_EQ(res, anon);
    EXPECT_EQ(anon->d_parent, root_);
    EXPECT_EQ(text(anon), "found");
    EXPECT_TRUE(orvek::d_unhashed(fresh));
    orvek::dentry* looked = orvek::d_lookup(root_, &nd);
    EXPECT_EQ(looked, anon);
    orvek::dput(looked);

    // A directory whose alias is an ancestor of the new dentry: a loop.
    name nl(anon, "loop");
    // The parent here is dir's own alias; putting dir below it would make the directory its own
    // ancestor.
    orvek::dentry* below = orvek::d_alloc(anon, &nl);
    libtest::log_capture& log = vfs_test::kernel_log();
    // The messages of earlier runs are more than the limit's five seconds
    // ago (this program runs without a tick).
    orvek::jiffies_64 += 6 * orvek::HZ;
    log.clear();
    // Twelve failures against a limit of ten messages: the last two stay silent, yet each call
    // returns -ELOOP.
    for (int i = 0; i < 12; ++i) {
        orvek::dentry* r = orvek::d_splice_alias(orvek::igrab(dir), below);
        EXPECT_EQ(r, orvek::ERR_PTR<orvek::dentry>(-ELOOP));
    }
    std::string msg = "VFS: Lookup of 'loop' in testfs testfs would have caused loop";
    size_t count = 0;
    for (size_t at = log.text().find(msg); at != std::string::npos; at = log.text().find(msg, at + 1))
        count++;
    EXPECT_EQ(count, 10u) << "at most 10 messages per 5 seconds";
    EXPECT_TRUE(orvek::d_unhashed(below));

    orvek::dput(below);
    orvek::dput(res);
    orvek::dput(anon);
    orvek::dput(fresh);
    orvek::dput(first);
    orvek::dput(second);
    orvek::iput(dir);
}

TEST_F(BindTest, ObtainAliasReturnsTheSameDentryAndDropsTheExtraInode)
{
    orvek::inode* dir = make_inode(sb_.get(), true);
    EXPECT_EQ(orvek::d_obtain_alias(nullptr), orvek::ERR_PTR<orvek::dentry>(-ESTALE));
    orvek::dentry* a = orvek::d_obtain_alias(orvek::igrab(dir));
    orvek::dentry* b = orvek::d_obtain_alias(orvek::igrab(dir));
    EXPECT_EQ(a, b);
    // The second call finds the alias of the first and drops the inode reference it was given, so
    // 2 remain instead of 3.
    EXPECT_EQ(orvek::atomic_read(&dir->i_count), 2) << "the test's and the alias's";
    orvek::dput(a);
    orvek::dput(b);
    EXPECT_EQ(orvek::atomic_read(&dir->i_count), 1) << "a disconnected dentry is not kept";

    orvek::dentry* r = orvek::d_obtain_root(orvek::igrab(dir));
    EXPECT_FALSE(r->d_flags & orvek::DCACHE_DISCONNECTED);
    EXPECT_FALSE(orvek::d_unhashed(r)) << "hashed on the superblock's roots";
    EXPECT_EQ(sb_->s_roots.first, &r->d_hash);
    // Unhashed first, so that the last put frees it and does not leave it cached.
    orvek::d_drop(r);
    orvek::dput(r);
    orvek::iput(dir);
}

TEST_F(BindTest, DeleteTurnsTheOnlyUserNegativeAndOnlyUnhashesOtherwise)
{
    orvek::inode* f = make_inode(sb_.get(), false);
    orvek::dentry* d = child(root_, "victim", f);
    orvek::clear_nlink(f);
    // The test holds the one reference to d, so the dentry itself can turn negative. That gives up
    // its inode reference, so f must not be used after this.
    orvek::d_delete(d);
    EXPECT_EQ(d->d_inode, nullptr);
    EXPECT_FALSE(orvek::d_unhashed(d)) << "stays cached as a negative entry";
    EXPECT_TRUE(orvek::d_is_negative(d));

    orvek::inode* g = make_inode(sb_.get(), false);
    orvek::dentry* e = child(root_, "shared", g);
    // The second reference stands for another user, who may still need the inode; d_delete then
    // leaves it in place and takes the name out of the hash.
    orvek::dentry* extra = orvek::dget(e);
    orvek::clear_nlink(g);
    orvek::d_delete(e);
    EXPECT_EQ(e->d_inode, g);
    EXPECT_TRUE(orvek::d_unhashed(e));
    orvek::dput(extra);
    orvek::dput(e);
    orvek::dput(d);
}

TEST_F(BindTest, TmpfileNamesTheDentryByTheInodeNumber)
{
    orvek::inode* f = make_inode(sb_.get(), false, 5);
    // d_tmpfile takes one link away, so one is added for the count of 1 checked below.
    orvek::inc_nlink(f);
    name n(root_, "tmp");
    orvek::dentry* d = orvek::d_alloc(root_, &n);
    orvek::file file{};
    file.f_path.dentry = d;
    orvek::d_tmpfile(&file, f);
    EXPECT_EQ(text(d), "#5");
    EXPECT_EQ(f->i_nlink, 1u);
    EXPECT_EQ(d->d_inode, f);
    orvek::dput(d);
}

TEST_F(BindTest, MovedAndExchangedNamesKeepTheirCharacters)
{
    // 50 characters need a separately allocated name block; 39 still fit the dentry's inline
    // buffer.
    std::string long50(50, 'L'), in39(39, 'i');
    orvek::dentry* a = child(root_, long50, make_inode(sb_.get(), false));
    orvek::dentry* b = child(root_, "abc", nullptr);
    orvek::name_snapshot snap;
    // Takes its own count on a's name block, which the move is about to give up.
    orvek::take_dentry_name_snapshot(&snap, a);
    orvek::d_move(a, b);
    EXPECT_EQ(text(a), "abc");
    EXPECT_EQ(a->d_name.name, a->d_iname);
    // A block whose last count was dropped would be freed by now; without this wait the check
    // below could pass on memory merely waiting to be freed.
    grace_period();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(snap.name.name)), long50) << "the snapshot keeps the block";
    orvek::release_dentry_name_snapshot(&snap);

    // A move to an external name shares the block.
    orvek::dentry* c = child(root_, long50, nullptr);
    orvek::d_move(a, c);
    EXPECT_EQ(a->d_name.name, c->d_name.name);
    EXPECT_EQ(orvek::atomic_read(&orvek::external_name_of(a)->u.count), 2);

    // Exchanges: two inline names of different lengths, and inline with
    // external.
    orvek::dentry* x = child(root_, "xy", make_inode(sb_.get(), false));
    orvek::dentry* y = child(root_, in39, make_inode(sb_.get(), false));
    // Inline characters live in the dentries themselves, so the characters have to be swapped, not
    // the pointers to them.
    orvek::d_exchange(x, y);
    EXPECT_EQ(text(x), in39);
    EXPECT_EQ(text(y), "xy");
    // y takes over the external block while a goes back to its own inline buffer; a pointer into
    // y's buffer would dangle once y is freed.
    orvek::d_exchange(y, a);
    EXPECT_EQ(text(y), long50);
    EXPECT_EQ(text(a), "xy");
    EXPECT_EQ(a->d_name.name, a->d_iname);
    name nlong(root_, long50), nxy(root_, "xy");
    // c bears the same long name, but the move onto it left c unhashed, so y is the answer.
    orvek::dentry* found = orvek::d_lookup(root_, &nlong);
    EXPECT_EQ(found, y);
    orvek::dput(found);
    found = orvek::d_lookup(root_, &nxy);
    EXPECT_EQ(found, a);
    orvek::dput(found);

    for (orvek::dentry* d : {a, b, c, x, y})
        orvek::dput(d);
    // Lets names and dentries whose freeing was deferred go before teardown.
    grace_period();
}

TEST_F(BindTest, InstantiateNewUnlocksTheInode)
{
    orvek::inode* ino = orvek::iget_locked(sb_.get(), 31);
    ino->i_mode = S_IFREG | 0600;
    name n(root_, "new");
    orvek::dentry* d = orvek::d_alloc(root_, &n);
    // iget_locked returns a new inode with I_NEW set, on which others looking it up wait; this
    // attaches the inode and clears the mark.
    orvek::d_instantiate_new(d, ino);
    EXPECT_FALSE(ino->i_state & orvek::I_NEW);
    EXPECT_EQ(d->d_inode, ino);
    orvek::d_drop(d);
    orvek::clear_nlink(ino);
    orvek::dput(d);
}

TEST_F(BindTest, SetMountedAndAncestry)
{
    orvek::dentry* a = child(root_, "a", make_inode(sb_.get(), true));
    orvek::dentry* b = child(a, "b", make_inode(sb_.get(), true));
    orvek::dentry* c = child(b, "c", make_inode(sb_.get(), true));
    EXPECT_TRUE(orvek::is_subdir(c, c));
    EXPECT_TRUE(orvek::is_subdir(c, a));
    EXPECT_FALSE(orvek::is_subdir(a, c));
    // The answer is the child of the first argument on the way to the second: in the chain root_,
    // a, b, c that is a, not b.
    EXPECT_EQ(orvek::d_ancestor(root_, c), a);
    EXPECT_EQ(orvek::d_ancestor(c, a), nullptr);

    EXPECT_EQ(orvek::d_set_mounted(c), 0);
    EXPECT_EQ(orvek::d_set_mounted(c), -EBUSY);
    // No mount was attached: the mark goes as the last put of the
    // mountpoint record would take it. (Invalidation detaching real mounts
    // is a test of the unmount code.)
    c->d_flags &= ~orvek::DCACHE_MOUNTED;
    orvek::d_invalidate(a);
    EXPECT_TRUE(orvek::d_unhashed(a));
    EXPECT_EQ(orvek::d_set_mounted(c), -ENOENT) << "its grandparent is unhashed";
    orvek::dput(c);
    orvek::dput(b);
    orvek::dput(a);
}

TEST_F(BindTest, GenocideDropsTheOwnReferenceOfPositiveHashedDentriesOnce)
{
    orvek::dentry* a = child(root_, "a", make_inode(sb_.get(), true));
    orvek::dentry* b = child(a, "b", make_inode(sb_.get(), false));
    orvek::dentry* neg = child(a, "neg", nullptr);
    // Before this, a has 3 references: the test's, b's and neg's. The first walk drops one and
    // marks the dentry; the second sees the mark and drops nothing, leaving 2.
    orvek::d_genocide(root_);
    orvek::d_genocide(root_);
    // The references the test took for the positive dentries are theirs
    // now, and went once each.
    EXPECT_EQ(orvek::d_count(a), 2u) << "its children's";
    EXPECT_EQ(orvek::d_count(b), 0u);
    EXPECT_TRUE(b->d_flags & orvek::DCACHE_GENOCIDE);
    EXPECT_EQ(orvek::d_count(neg), 1u) << "negative dentries are skipped";
    EXPECT_EQ(orvek::d_count(root_), 2u) << "the start of the walk is left alone";
    // a and b are not put here, since the walk already dropped the test's references to them.
    orvek::dput(neg);
    // b is unused and goes first, which releases a, so one call empties the tree.
    orvek::shrink_dcache_parent(root_);
    EXPECT_TRUE(list_empty(&root_->d_subdirs));
}

TEST_F(BindTest, NothingIsMountedBelowAPathWithoutMounts)
{
    orvek::dentry* a = child(root_, "mnt", make_inode(sb_.get(), true));
    orvek::path p{nullptr, root_};
    EXPECT_FALSE(orvek::path_has_submounts(&p));
    // Sets the flag without attaching a mount, so path_has_submounts has to look further than the
    // flag.
    EXPECT_EQ(orvek::d_set_mounted(a), 0);
    EXPECT_FALSE(orvek::path_has_submounts(&p)) << "a mark with no mount behind it";
    // Taken off before the invalidation, which would otherwise look for a mount to detach.
    a->d_flags &= ~orvek::DCACHE_MOUNTED;
    orvek::d_invalidate(a);
    orvek::dput(a);
}

}  // namespace
