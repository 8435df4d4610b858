// The dentry and inode LRUs with their second chance, shrink lists owned by
// another task, the unmount teardown, inode eviction and bad inodes.
#include <orvek/reclaim.h>
#include <orvek/swap.h>
#include <orvek/xarray.h>

#include "vfs_support.h"

namespace {

using vfs_test::make_inode;
using vfs_test::name;
using vfs_test::pseudo_sb;

// The fixture keeps one superblock with a root directory. Tests create children through child,
// drop them onto the LRU and then run the scans by hand with a chosen budget, so each scan's
// effect can be checked by itself.
class LruTest : public vfs_test::VfsTest {
protected:
    void SetUp() override
    {
        VfsTest::SetUp();
        root_ = orvek::d_make_root(make_inode(sb_.get(), true));
    }
    void TearDown() override
    {
        // A test that hands the root to the superblock sets root_ to null, and the root is then
        // not put a second time here.
        if (root_) {
            orvek::shrink_dcache_parent(root_);
            orvek::dput(root_);
        }
        // Dentries go before inodes: a cached dentry holds its inode, and evict_inodes skips
        // inodes that are held.
        orvek::shrink_dcache_sb(sb_.get());
        orvek::evict_inodes(sb_.get());
        VfsTest::TearDown();
    }
    // The returned dentry is hashed and carries one reference, which the caller must put. A null
    // inode makes it negative.
    orvek::dentry* child(const std::string& text, orvek::inode* ino)
    {
        name n(root_, text);
        orvek::dentry* d = orvek::d_alloc(root_, &n);
        orvek::d_add(d, ino);
        return d;
    }
    long prune_dentries(unsigned long n)
    {
        // n is the number of list entries the scan may look at, not the number it has to free.
        orvek::shrink_control sc = {.gfp_mask = orvek::GFP_KERNEL, .nid = 0, .nr_to_scan = n, .nr_scanned = n,
                                    .memcg = nullptr};
        return orvek::prune_dcache_sb(sb_.get(), &sc);
    }
    // The superblock is a parameter because several inode tests use one of their own, with
    // operations that record the destruction.
    long prune_inodes(orvek::superblock* sb, unsigned long n)
    {
        orvek::shrink_control sc = {.gfp_mask = orvek::GFP_KERNEL, .nid = 0, .nr_to_scan = n, .nr_scanned = n,
                                    .memcg = nullptr};
        return orvek::prune_icache_sb(sb, &sc);
    }
    pseudo_sb sb_;
    orvek::dentry* root_ = nullptr;
};

TEST_F(LruTest, AnUnusedDentryGetsASecondChance)
{
    orvek::dentry* d = child("cached", make_inode(sb_.get(), false));
    long before = vfs_test::read_dentry_state().nr_dentry;
    // The first last-put places the dentry on the LRU without the referenced bit, so one use alone
    // earns no second chance.
    orvek::dput(d);
    EXPECT_EQ(orvek::d_count(d), 0u);
    EXPECT_EQ(d->d_flags & (orvek::DCACHE_LRU_LIST | orvek::DCACHE_REFERENCED), orvek::DCACHE_LRU_LIST);
    // Used again while already on the list, it gets the referenced bit at this dput.
    orvek::dput(orvek::dget(d));
    EXPECT_TRUE(d->d_flags & orvek::DCACHE_REFERENCED);

    // The return value counts entries taken off the list. A rotated one stays on it, so the result
    // is 0 although one entry was scanned.
    EXPECT_EQ(prune_dentries(1), 0) << "the scan clears the bit and rotates it";
    EXPECT_FALSE(d->d_flags & orvek::DCACHE_REFERENCED);
    EXPECT_EQ(vfs_test::read_dentry_state().nr_dentry, before);
    EXPECT_EQ(prune_dentries(1), 1) << "the next scan frees it";
    EXPECT_EQ(vfs_test::read_dentry_state().nr_dentry, before - 1);
}

// Adding to and deleting from a shrink list each start from exactly one
// state of the two list bits and warn from any other. The dentry is on no
// list but the test's own; only its bits say otherwise.
TEST_F(LruTest, ShrinkListMovesWarnFromAWrongListState)
{
    // A dentry on a shrink list carries both bits. Adding therefore expects neither of them, and
    // deleting expects both.
    constexpr orvek::u32 BOTH = orvek::DCACHE_SHRINK_LIST | orvek::DCACHE_LRU_LIST;
    struct {
        const char* what;
        orvek::u32 before_add;  // the bits d_shrink_add finds
        orvek::u32 before_del;  // the bits d_shrink_del finds
        bool add_warns, del_warns;
    } rows[] = {
        {"from no list and back", 0, BOTH, false, false},
        {"added while on the LRU", orvek::DCACHE_LRU_LIST, BOTH, true, false},
        {"deleted with the LRU bit lost", 0, orvek::DCACHE_SHRINK_LIST, false, true},
    };
    orvek::dentry* d = child("bits", make_inode(sb_.get(), false));
    libtest::log_capture& log = vfs_test::kernel_log();
    auto warned = [&log] { return log.text().find("WARNING:") != std::string::npos; };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        long unused = vfs_test::read_dentry_state().nr_unused;
        LIST_HEAD(list);
        bool add_warned, del_warned;
        {
            // The list helpers work on d_flags and d_lru, which the dentry's lock protects.
            orvek::spin_guard g(&d->d_lockref.lock);
            // The bits are forced by hand before each call, so the add and the delete are tested
            // independently: the delete does not depend on what the add left behind.
            d->d_flags = (d->d_flags & ~BOTH) | r.before_add;
            log.clear();
            orvek::d_shrink_add(d, &list);
            add_warned = warned();
            // A warning does not stop the operation; the dentry is linked in all the same.
            EXPECT_EQ(list.next, &d->d_lru);
            d->d_flags = (d->d_flags & ~BOTH) | r.before_del;
            log.clear();
            orvek::d_shrink_del(d);
            del_warned = warned();
        }
        EXPECT_EQ(add_warned, r.add_warns);
        EXPECT_EQ(del_warned, r.del_warns);
        // After a wrong start too, the pair must leave the list empty, both bits clear and the
        // unused count where it was, with one step up and one down.
        EXPECT_TRUE(list_empty(&list));
        EXPECT_EQ(d->d_flags & BOTH, 0u);
        EXPECT_EQ(vfs_test::read_dentry_state().nr_unused, unused);
    }
    // With both bits clear again the dentry can be put in the usual way and is left for TearDown.
    orvek::dput(d);
}

TEST_F(LruTest, AScanRemovesADentryTakenAgainWithoutKillingIt)
{
    orvek::dentry* d = child("busy", nullptr);
    orvek::dput(d);
    EXPECT_EQ(vfs_test::read_dentry_state().nr_negative >= 1, true);
    orvek::dentry* again = orvek::dget(d);
    // A held dentry found on the LRU is merely unlinked, and that counts as one entry removed
    // although nothing is freed. Taking a reference does not unlink it, so the scan does so when
    // it comes across it.
    EXPECT_EQ(prune_dentries(1), 1);
    EXPECT_FALSE(d->d_flags & orvek::DCACHE_LRU_LIST);
    EXPECT_EQ(orvek::d_count(d), 1u);
    orvek::dput(again);
    EXPECT_TRUE(d->d_flags & orvek::DCACHE_LRU_LIST) << "back at its next last reference";
}

// Kept or not at the last reference: unhashed, disconnected, don't-cache and
// d_delete all kill at once.
int always_delete(const orvek::dentry*) { return 1; }
const orvek::dentry_operations delete_ops = {.d_delete = always_delete};

TEST_F(LruTest, DentriesThatAreNotKeptDieAtTheLastReference)
{
    // Each prepare function runs on a hashed, referenced dentry, so the single dput that follows
    // is what has to kill it.
    struct {
        const char* what;
        void (*prepare)(orvek::dentry*);
    } cases[] = {
        {"unhashed", [](orvek::dentry* d) { orvek::d_drop(d); }},
        {"disconnected", [](orvek::dentry* d) { d->d_flags |= orvek::DCACHE_DISCONNECTED; }},
        {"don't cache", [](orvek::dentry* d) { d->d_flags |= orvek::DCACHE_DONTCACHE; }},
        {"d_delete says so",
         [](orvek::dentry* d) {
             // The operations are cleared first, because d_set_d_op expects a dentry that has none
             // yet.
             d->d_op = nullptr;
             orvek::d_set_d_op(d, &delete_ops);
         }},
    };
    for (auto& c : cases) {
        long before = vfs_test::read_dentry_state().nr_dentry;
        unsigned root_count = orvek::d_count(root_);
        orvek::dentry* d = child(c.what, nullptr);
        c.prepare(d);
        orvek::dput(d);
        EXPECT_EQ(vfs_test::read_dentry_state().nr_dentry, before) << c.what;
        EXPECT_EQ(orvek::d_count(root_), root_count) << "the parent's reference went too: " << c.what;
    }
    // The parent dies too when nothing keeps it: a chain of unhashed
    // dentries goes at once.
    orvek::dentry* a = child("a", make_inode(sb_.get(), true));
    name nb(a, "b");
    // b is never added to the hash, so like the dropped a it has nothing to keep it after its last
    // reference.
    orvek::dentry* b = orvek::d_alloc(a, &nb);
    orvek::d_drop(a);
    long before = vfs_test::read_dentry_state().nr_dentry;
    // The count of a falls from 2 to 1 here, the remaining one being held by b.
    orvek::dput(a);
    EXPECT_EQ(vfs_test::read_dentry_state().nr_dentry, before) << "b keeps a";
    orvek::dput(b);
    // Putting b kills it and releases its reference on a, which dies in the same call: two
    // dentries fewer.
    EXPECT_EQ(vfs_test::read_dentry_state().nr_dentry, before - 2);
}

TEST_F(LruTest, ADentryKilledOnAnotherTasksShrinkListIsFreedOnce)
{
    orvek::inode* ino = make_inode(sb_.get(), false);
    orvek::dentry* d = child("listed", ino);
    // The extra reference keeps the inode valid after its dentry dies, since d_prune_aliases is
    // called through it and it is put at the end.
    orvek::ihold(ino);
    orvek::dput(d);
    long before = vfs_test::read_dentry_state().nr_dentry;

    // Another task's shrink list takes it off the LRU...
    LIST_HEAD(theirs);
    // It has to leave the LRU first: d_shrink_add expects a dentry with neither list bit set.
    orvek::d_lru_del(d);
    orvek::d_shrink_add(d, &theirs);
    // ...and this path kills it meanwhile.
    orvek::d_prune_aliases(ino);
    // The dentry is dead and no longer counted, but its memory must stay while it is still linked
    // on the other list.
    EXPECT_EQ(vfs_test::read_dentry_state().nr_dentry, before - 1);
    // This flag passes the duty to free to the list's owner, who finds the dentry already dead.
    EXPECT_TRUE(d->d_flags & orvek::DCACHE_MAY_FREE);
    EXPECT_FALSE(list_empty(&theirs)) << "still the list owner's to free";
    // The owner unlinks the dead dentry and releases its memory without killing it a second time.
    orvek::shrink_dentry_list(&theirs);
    EXPECT_TRUE(list_empty(&theirs));
    grace_period();  // a second free would be reported here
    orvek::iput(ino);
}

TEST_F(LruTest, ShrinkingAParentKillsADentryListedByAnother)
{
    orvek::dentry* d = child("contended", nullptr);
    orvek::dput(d);
    LIST_HEAD(theirs);
    orvek::d_lru_del(d);
    orvek::d_shrink_add(d, &theirs);
    long before = vfs_test::read_dentry_state().nr_dentry;
    // The shrink may not skip a child because it sits on a foreign list; it has to kill it there,
    // or the parent would keep a child.
    orvek::shrink_dcache_parent(root_);
    EXPECT_EQ(vfs_test::read_dentry_state().nr_dentry, before - 1);
    // The entry is still linked on this local list, which must be emptied before it goes out of
    // scope.
    orvek::shrink_dentry_list(&theirs);
    grace_period();
}

TEST_F(LruTest, UnmountReportsAHeldDentry)
{
    orvek::dentry* held = child("open-file", make_inode(sb_.get(), false));
    orvek::dentry* unused = child("unused", make_inode(sb_.get(), false));
    orvek::dput(unused);
    // The superblock now owns the root and the teardown puts it, so root_ is cleared to keep
    // TearDown from doing the same.
    sb_->s_root = root_;
    root_ = nullptr;
    // The teardown expects s_umount to be held for writing and complains in the log otherwise,
    // which is checked below.
    orvek::down_write(&sb_->s_umount);
    libtest::log_capture& log = vfs_test::kernel_log();
    log.clear();
    orvek::shrink_dcache_for_umount(sb_.get());
    orvek::up_write(&sb_->s_umount);
    // The (1) is the one reference kept in held. The unused child must go without a message.
    EXPECT_NE(log.text().find("  still in use (1) [unmount of testfs testfs]"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("n=open-file}"), std::string::npos);
    EXPECT_EQ(log.text().find("n=unused"), std::string::npos);
    EXPECT_EQ(log.text().find("s_umount should've been locked"), std::string::npos);
    EXPECT_EQ(sb_->s_root, nullptr);
    // The held dentry survived the teardown and stays valid until this put.
    orvek::dput(held);
}

// ---- Inodes -------------------------------------------------------------------

unsigned long destroyed_state;
void note_destroy(orvek::inode* ino) { destroyed_state = ino->i_state; }
// note_destroy records the state and frees nothing; releasing the memory is left to free_inode.
const orvek::superblock_operations noting_ops = {.destroy_inode = note_destroy,
                                                 .free_inode = orvek::free_inode_nonrcu};

TEST_F(LruTest, AnUnusedInodeGetsASecondChanceAndEvictionEndsCleared)
{
    pseudo_sb sb(&noting_ops);
    // iget_locked returns an inode that is not cached yet still marked new, and unlock_new_inode
    // must follow before others can use it.
    orvek::inode* ino = orvek::iget_locked(sb.get(), 17);
    ino->i_mode = S_IFREG | 0644;
    orvek::unlock_new_inode(ino);
    orvek::iput(ino);
    EXPECT_EQ(orvek::list_lru_count(&sb->s_inode_lru), 1u);
    EXPECT_FALSE(ino->i_state & orvek::I_REFERENCED);
    orvek::inode* again = orvek::ilookup(sb.get(), 17);
    ASSERT_EQ(again, ino);
    // As with dentries, the second last-put finds the inode on the LRU already and sets the
    // referenced bit.
    orvek::iput(again);
    EXPECT_TRUE(ino->i_state & orvek::I_REFERENCED);

    EXPECT_EQ(prune_inodes(sb.get(), 1), 0) << "rotated";
    EXPECT_FALSE(ino->i_state & orvek::I_REFERENCED);
    // Cleared first, so that the value checked below must come from this eviction.
    destroyed_state = 0;
    EXPECT_EQ(prune_inodes(sb.get(), 1), 1) << "evicted";
    // 0x60 is the two bits 0x20 and 0x40 with nothing besides: no dirty, new or referenced bit may
    // be left at the end.
    EXPECT_EQ(destroyed_state, 0x60u) << "freeing and cleared";
    EXPECT_EQ(orvek::ilookup(sb.get(), 17), nullptr);
}

TEST_F(LruTest, PagesTheInodeScanDropsCountForTheReclaimThatRunsIt)
{
    pseudo_sb sb(&noting_ops);
    orvek::inode* ino = orvek::iget_locked(sb.get(), 21);
    ino->i_mode = S_IFREG | 0644;
    orvek::unlock_new_inode(ino);
    // A shadow entry of an evicted page: the inode is still cached.
    orvek::xa_store(&ino->i_data.folios, 0, orvek::xa_mk_value(7), orvek::GFP_KERNEL);
    // The stored entry does not keep the inode off the LRU.
    orvek::iput(ino);
    ASSERT_EQ(orvek::list_lru_count(&sb->s_inode_lru), 1u);
    orvek::reclaim_state rs{};
    // The scan credits what it drops to the reclaim state of the running task. The record is a
    // local, so it must be detached again before the function returns.
    orvek::set_task_reclaim_state(orvek::current, &rs);
    prune_inodes(sb.get(), 1);
    orvek::set_task_reclaim_state(orvek::current, nullptr);
    EXPECT_EQ(rs.reclaimed, 1u) << "the dropped entry is the reclaim's progress";
    // The first scan spent its turn on emptying the mapping and left the inode alive, so it can
    // still be read here.
    EXPECT_TRUE(orvek::mapping_empty(&ino->i_data));
    EXPECT_EQ(prune_inodes(sb.get(), 1), 1) << "then it goes";
}

TEST_F(LruTest, InodesThatCannotBeCachedAreEvictedAtOnce)
{
    pseudo_sb sb(&noting_ops);
    // Unlinked.
    orvek::inode* a = orvek::iget_locked(sb.get(), 1);
    orvek::unlock_new_inode(a);
    // Dropping to zero links raises the superblock's count of pending removals, and the eviction
    // lowers it again.
    orvek::clear_nlink(a);
    EXPECT_EQ(orvek::atomic_read(&sb->s_remove_count), 1);
    destroyed_state = 0;
    orvek::iput(a);
    EXPECT_EQ(destroyed_state, 0x60u);
    EXPECT_EQ(orvek::atomic_read(&sb->s_remove_count), 0);
    // Don't cache.
    orvek::inode* b = orvek::iget_locked(sb.get(), 2);
    orvek::unlock_new_inode(b);
    b->i_state |= orvek::I_DONTCACHE;
    destroyed_state = 0;
    orvek::iput(b);
    EXPECT_EQ(destroyed_state, 0x60u);
    // Lazy timestamps become a real dirty state, which the LRU refuses.
    orvek::inode* c = orvek::iget_locked(sb.get(), 3);
    orvek::unlock_new_inode(c);
    c->i_state |= orvek::I_DIRTY_TIME;
    orvek::iput(c);
    // Reading c after its iput is valid because a dirty inode is kept, though not on the LRU.
    EXPECT_EQ(c->i_state & (orvek::I_DIRTY_TIME | orvek::I_DIRTY_SYNC), orvek::I_DIRTY_SYNC);
    EXPECT_EQ(orvek::list_lru_count(&sb->s_inode_lru), 0u);
    // An inactive superblock caches nothing.
    sb->s_flags &= ~orvek::SB_ACTIVE;
    // The inode is linked and has no special state, so the cleared SB_ACTIVE alone makes the iput
    // evict it.
    orvek::inode* d = orvek::iget_locked(sb.get(), 4);
    orvek::unlock_new_inode(d);
    destroyed_state = 0;
    orvek::iput(d);
    EXPECT_EQ(destroyed_state, 0x60u);
    // The dirty inode c is still in the cache and has to go before its superblock does.
    orvek::evict_inodes(sb.get());
}

TEST_F(LruTest, EvictInodesSkipsHeldAndNewInodes)
{
    pseudo_sb sb(&noting_ops);
    orvek::inode* held = orvek::iget_locked(sb.get(), 10);
    orvek::unlock_new_inode(held);
    orvek::inode* fresh = orvek::iget_locked(sb.get(), 11);
    orvek::inode* cached = orvek::iget_locked(sb.get(), 12);
    orvek::unlock_new_inode(cached);
    orvek::iput(cached);
    // I_NEW with no references: a creator that has not unlocked it yet.
    orvek::atomic_set(&fresh->i_count, 0);
    orvek::evict_inodes(sb.get());
    EXPECT_EQ(orvek::ilookup(sb.get(), 12), nullptr);
    // These lookups take no reference, so nothing has to be put after them.
    EXPECT_EQ(orvek::find_inode_by_ino_rcu(sb.get(), 10), held);
    EXPECT_EQ(orvek::find_inode_by_ino_rcu(sb.get(), 11), fresh);
    // The reference is restored because discard_new_inode drops one.
    orvek::atomic_set(&fresh->i_count, 1);
    orvek::discard_new_inode(fresh);
    orvek::iput(held);
    orvek::evict_inodes(sb.get());
    EXPECT_EQ(orvek::list_lru_count(&sb->s_inode_lru), 0u);
}

TEST_F(LruTest, ABadInodeFailsEveryOperationWithEio)
{
    pseudo_sb sb;
    orvek::inode* ino = orvek::iget_locked(sb.get(), 66);
    // iget_failed drops the caller's reference, so a second one is needed to look at the inode
    // afterwards.
    orvek::ihold(ino);
    orvek::iget_failed(ino);
    EXPECT_TRUE(orvek::is_bad_inode(ino));
    // Out of the hash, the failed inode cannot be found by a later lookup of the same number.
    EXPECT_TRUE(orvek::inode_unhashed(ino));
    EXPECT_EQ(ino->i_mode, S_IFREG);
    const orvek::inode_operations* op = ino->i_op;
    const int eio = -EIO;
    // Methods returning a pointer carry the error inside it, the others return it directly. The
    // null arguments also show that the stubs do not touch what they are given.
    EXPECT_EQ(op->lookup(ino, nullptr, 0), orvek::ERR_PTR<orvek::dentry>(eio));
    EXPECT_EQ(op->get_link(nullptr, ino, nullptr), orvek::ERR_PTR<const char>(eio));
    EXPECT_EQ(op->permission(nullptr, ino, 0), eio);
    EXPECT_EQ(op->get_inode_acl(ino, 0, false), orvek::ERR_PTR<orvek::posix_acl>(eio));
    EXPECT_EQ(op->readlink(nullptr, nullptr, 0), eio);
    EXPECT_EQ(op->create(nullptr, ino, nullptr, 0, false), eio);
    EXPECT_EQ(op->link(nullptr, ino, nullptr), eio);
    EXPECT_EQ(op->unlink(ino, nullptr), eio);
    EXPECT_EQ(op->symlink(nullptr, ino, nullptr, "x"), eio);
    EXPECT_EQ(op->mkdir(nullptr, ino, nullptr, 0), eio);
    EXPECT_EQ(op->rmdir(ino, nullptr), eio);
    EXPECT_EQ(op->mknod(nullptr, ino, nullptr, 0, 0), eio);
    EXPECT_EQ(op->rename(nullptr, ino, nullptr, ino, nullptr, 0), eio);
    EXPECT_EQ(op->setattr(nullptr, nullptr, nullptr), eio);
    EXPECT_EQ(op->getattr(nullptr, nullptr, nullptr, 0, 0), eio);
    EXPECT_EQ(op->listxattr(nullptr, nullptr, 0), eio);
    EXPECT_EQ(op->fiemap(ino, nullptr, 0, 0), eio);
    EXPECT_EQ(op->update_time(ino, 0), eio);
    EXPECT_EQ(op->atomic_open(ino, nullptr, nullptr, 0, 0), eio);
    EXPECT_EQ(op->tmpfile(nullptr, ino, nullptr, 0), eio);
    EXPECT_EQ(op->set_acl(nullptr, nullptr, nullptr, 0), eio);
    // These slots stay null instead of pointing to a failing stub, so a caller has to test them
    // before calling.
    EXPECT_EQ(op->get_acl, nullptr);
    EXPECT_EQ(op->fileattr_set, nullptr);
    EXPECT_EQ(op->fileattr_get, nullptr);
    EXPECT_EQ(op->get_offset_ctx, nullptr);
    EXPECT_EQ(ino->i_fop->open(ino, nullptr), eio);
    orvek::iput(ino);
}

TEST_F(LruTest, AFreshInodeOpensNothing)
{
    orvek::inode* ino = orvek::new_inode(sb_.get());
    // Until a filesystem installs its own file operations, an open fails with ENXIO instead of
    // calling through a null pointer.
    EXPECT_EQ(ino->i_fop->open(ino, nullptr), -ENXIO);
    EXPECT_EQ(ino->i_nlink, 1u);
    EXPECT_EQ(orvek::atomic_read(&ino->i_count), 1);
    EXPECT_EQ(ino->i_mapping, &ino->i_data);
    EXPECT_EQ(ino->i_data.gfp_mask, orvek::GFP_HIGHUSER_MOVABLE);
    orvek::u64 block = 3;
    // The default mapping operations offer no block mapping, so the request is refused.
    EXPECT_EQ(orvek::bmap(ino, &block), -EINVAL);
    orvek::iput(ino);
}

TEST_F(LruTest, LinkCountsKeepTheRemovalCount)
{
    orvek::inode* ino = orvek::new_inode(sb_.get());
    orvek::set_nlink(ino, 2);
    // Going from 2 links to 0 counts as one pending removal, not two.
    orvek::set_nlink(ino, 0);
    EXPECT_EQ(orvek::atomic_read(&sb_->s_remove_count), 1);
    // Raising the count from 0 is legal only for an inode marked linkable; without the flag
    // inc_nlink would warn. It also takes back the pending removal.
    ino->i_state |= orvek::I_LINKABLE;
    orvek::inc_nlink(ino);
    EXPECT_EQ(orvek::atomic_read(&sb_->s_remove_count), 0);
    orvek::drop_nlink(ino);
    EXPECT_EQ(orvek::atomic_read(&sb_->s_remove_count), 1);
    // A drop at zero may neither wrap the link count round nor count the same removal twice.
    orvek::drop_nlink(ino);  // warns, stays 0
    EXPECT_EQ(ino->i_nlink, 0u);
    EXPECT_EQ(orvek::atomic_read(&sb_->s_remove_count), 1);
    // Evicting the unlinked inode settles its pending removal.
    orvek::iput(ino);
    EXPECT_EQ(orvek::atomic_read(&sb_->s_remove_count), 0);
}

TEST_F(LruTest, OwnershipOfNewInodesUnderASetGroupIdDirectory)
{
    orvek::inode* dir = orvek::new_inode(sb_.get());
    dir->i_mode = S_IFDIR | S_ISGID | 0775;
    dir->i_gid = 1234;
    orvek::inode* sub = orvek::new_inode(sb_.get());
    orvek::inode_init_owner(&orvek::nop_mnt_idmap, sub, dir, S_IFDIR | 0755);
    // A subdirectory inherits the set-group-ID bit as well as the group, so 0755 becomes 02755 and
    // the rule carries on further down.
    EXPECT_EQ(sub->i_mode, S_IFDIR | 02755);
    EXPECT_EQ(sub->i_gid, 1234u);
    orvek::inode* file = orvek::new_inode(sb_.get());
    orvek::inode_init_owner(&orvek::nop_mnt_idmap, file, dir, S_IFREG | 0644);
    // A plain file takes the group but not the bit; its owner is still the caller's fsuid.
    EXPECT_EQ(file->i_mode, S_IFREG | 0644);
    EXPECT_EQ(file->i_gid, 1234u);
    EXPECT_EQ(file->i_uid, orvek::current_cred()->fsuid);
    for (orvek::inode* i : {dir, sub, file})
        orvek::iput(i);
}

// Records in the program image, which the no-fault reads of this platform
// reach.
orvek::address_space dump_mapping_rec;
orvek::inode dump_host;
orvek::dentry dump_alias;
const char dump_name[] = "dumped";

TEST_F(LruTest, DumpMappingSaysWhatItCanRead)
{
    libtest::log_capture& log = vfs_test::kernel_log();
    // The rows run in order and build on one another: the alias row uses the host and the inode
    // number 0x2a set by the row before it. The last two rows point the host, and then the
    // mapping, at low addresses that cannot be read, which must be reported and not cause a fault.
    struct {
        const char* what;
        void (*prepare)();
        const orvek::address_space* mapping;
        const char* line;
    } cases[] = {
        {"no host", [] { dump_mapping_rec.host = nullptr; }, &dump_mapping_rec, "aops:"},
        {"no alias",
         [] {
             dump_mapping_rec.host = &dump_host;
             dump_host.i_ino = 0x2a;
             dump_host.i_dentry.first = nullptr;
         },
         &dump_mapping_rec, " ino:2a\n"},
        {"an alias",
         [] {
             dump_host.i_dentry.first = &dump_alias.d_alias;
             dump_alias.d_name = QSTR_INIT(dump_name, 6);
         },
         &dump_mapping_rec, " ino:2a dentry name(?):\"dumped\"\n"},
        {"an unreadable host",
         [] { dump_mapping_rec.host = reinterpret_cast<orvek::inode*>(16); },
         &dump_mapping_rec, " invalid inode:"},
        {"an unreadable mapping", [] {}, reinterpret_cast<const orvek::address_space*>(64), "invalid mapping:"},
    };
    for (auto& c : cases) {
        c.prepare();
        // The capture is cleared for each row, so a line from the previous one cannot satisfy the
        // search.
        log.clear();
        orvek::dump_mapping(c.mapping);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << c.what << ": " << log.text();
    }
}

TEST_F(LruTest, LockTwoNondirectoriesLocksOneInodeOnce)
{
    orvek::inode* a = orvek::new_inode(sb_.get());
    a->i_mode = S_IFREG;
    // Taking the same lock twice would deadlock, so the pair must notice that both arguments are
    // one inode, and the unlock must release it once.
    orvek::lock_two_nondirectories(a, a);
    EXPECT_TRUE(orvek::rwsem_is_locked(&a->i_rwsem));
    orvek::unlock_two_nondirectories(a, a);
    EXPECT_FALSE(orvek::rwsem_is_locked(&a->i_rwsem));
    orvek::iput(a);
}

TEST_F(LruTest, LockingADirectoryAsANondirectoryWarnsOnlyOnce)
{
    orvek::inode* dir = orvek::new_inode(sb_.get());
    dir->i_mode = S_IFDIR;
    orvek::inode* file = orvek::new_inode(sb_.get());
    file->i_mode = S_IFREG;
    libtest::log_capture& log = vfs_test::kernel_log();
    auto warnings = [&log] {
        size_t n = 0;
        // Each search starts one character past the previous hit, so a single log holding several
        // warnings is counted in full.
        for (size_t at = log.text().find("WARNING"); at != std::string::npos; at = log.text().find("WARNING", at + 1))
            n++;
        return n;
    };
    // Each given directory, first or second, in the lock and in the unlock.
    auto both_ways = [&] {
        orvek::lock_two_nondirectories(dir, file);
        orvek::unlock_two_nondirectories(dir, file);
        orvek::lock_two_nondirectories(file, dir);
        orvek::unlock_two_nondirectories(file, dir);
    };
    log.clear();
    both_ways();
    // At least one, not an exact number: how many separate warning sites the four calls pass
    // through is left open.
    EXPECT_GE(warnings(), 1u) << log.text();
    log.clear();
    // Each warning site has fired by now, so three more rounds in both orders must stay silent.
    for (int i = 0; i < 3; ++i)
        both_ways();
    EXPECT_EQ(warnings(), 0u) << log.text();
    EXPECT_FALSE(orvek::rwsem_is_locked(&dir->i_rwsem));
    EXPECT_FALSE(orvek::rwsem_is_locked(&file->i_rwsem));
    orvek::iput(file);
    orvek::iput(dir);
}

TEST_F(LruTest, InodeCountsInTheirSysctls)
{
    orvek::ctl_table* nr = orvek::find_sysctl_entry("fs", "inode-nr");
    orvek::ctl_table* state = orvek::find_sysctl_entry("fs", "inode-state");
    ASSERT_TRUE(nr && state);
    // The handler is called for reading and sets len to the bytes it produced. The string is built
    // from that length and needs no terminator in the buffer.
    auto read = [](orvek::ctl_table* t) {
        char buf[160];
        size_t len = sizeof(buf) - 1;
        orvek::loff_t pos = 0;
        EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
        return std::string(buf, len);
    };
    long inodes = 0, unused = 0;
    // The string returned by read lives until the end of the full expression, so c_str() is valid
    // throughout the scan.
    ASSERT_EQ(std::sscanf(read(nr).c_str(), "%ld %ld", &inodes, &unused), 2);
    orvek::inode* ino = orvek::iget_locked(sb_.get(), 808);
    orvek::unlock_new_inode(ino);
    long inodes2 = 0, unused2 = 0;
    ASSERT_EQ(std::sscanf(read(nr).c_str(), "%ld %ld", &inodes2, &unused2), 2);
    // A held inode adds to the total and not to the unused count.
    EXPECT_EQ(inodes2, inodes + 1);
    orvek::iput(ino);
    long f[7];
    ASSERT_EQ(std::sscanf(read(state).c_str(), "%ld %ld %ld %ld %ld %ld %ld", &f[0], &f[1], &f[2], &f[3], &f[4],
                          &f[5], &f[6]),
              7);
    // The iput moves the inode to the LRU without destroying it: the total stays and the unused
    // count rises by one.
    EXPECT_EQ(f[0], inodes2);
    EXPECT_EQ(f[1], unused + 1) << "cached on the LRU";
    // The OR is 0 only if the five remaining fields are all 0.
    EXPECT_EQ(f[2] | f[3] | f[4] | f[5] | f[6], 0);
    // The number of dirty inodes is an estimate, namely the inodes that are not unused.
    EXPECT_EQ(orvek::get_nr_dirty_inodes(), f[0] - f[1]);
}

TEST(InodeNumbers, GetNextInoSkipsZeroOnWrap)
{
    // Two steps before the wrap: the first call gives 0xFFFFFFFF, the second would give 0 and must
    // go on to 1.
    orvek::last_ino = 0xFFFFFFFEu;
    EXPECT_EQ(orvek::get_next_ino(), 0xFFFFFFFFu);
    EXPECT_EQ(orvek::get_next_ino(), 1u);
}

TEST_F(LruTest, IuniqueSkipsNumbersInUse)
{
    pseudo_sb sb;
    // The counter is shared state, so it is reset to make the results exact. Numbers up to the
    // reserved 10 are skipped, which gives 11 first.
    orvek::iunique_counter = 0;
    EXPECT_EQ(orvek::iunique(sb.get(), 10), 11u);
    orvek::inode* twelve = orvek::iget_locked(sb.get(), 12);
    orvek::unlock_new_inode(twelve);
    // The next candidate is 12, which the cached inode holds, so the result is 13.
    EXPECT_EQ(orvek::iunique(sb.get(), 10), 13u);
    orvek::clear_nlink(twelve);
    orvek::iput(twelve);
}

// never matches no inode, so iget5_locked has to try a new one, and fail_set then refuses to set
// it up.
int never(orvek::inode*, void*) { return 0; }
int fail_set(orvek::inode*, void*) { return -ENOMEM; }
// The key is compared by address: the int behind it is never read, so it may stay uninitialised.
int key_test(orvek::inode* i, void* data) { return i->i_private == data; }
int key_set(orvek::inode* i, void* data)
{
    i->i_private = data;
    return 0;
}

TEST_F(LruTest, Iget5LockedByKey)
{
    pseudo_sb sb;
    int key;
    // When set fails, the half-made inode must be discarded and not left in the hash.
    EXPECT_EQ(orvek::iget5_locked(sb.get(), 99, never, fail_set, &key), nullptr);
    EXPECT_EQ(orvek::ilookup5(sb.get(), 99, key_test, &key), nullptr) << "a failed set leaves nothing";
    orvek::inode* a = orvek::iget5_locked(sb.get(), 99, key_test, key_set, &key);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->i_state & orvek::I_NEW);
    orvek::unlock_new_inode(a);
    // The second call finds the inode through key_test and returns it with a reference of its own,
    // so a and b are each put below.
    orvek::inode* b = orvek::iget5_locked(sb.get(), 99, key_test, key_set, &key);
    EXPECT_EQ(a, b);
    orvek::rcu_read_lock();
    EXPECT_EQ(orvek::find_inode_rcu(sb.get(), 99, key_test, &key), a);
    orvek::rcu_read_unlock();
    orvek::inode* c = orvek::new_inode(sb.get());
    c->i_private = &key;
    // c carries the same key as the cached inode, so inserting it fails. The caller still owns c
    // and has to put it.
    EXPECT_EQ(orvek::insert_inode_locked4(c, 99, key_test, &key), -EBUSY);
    orvek::iput(c);
    orvek::iput(b);
    // With its links cleared the inode is evicted at the last iput rather than cached, so the
    // final lookup finds nothing.
    orvek::clear_nlink(a);
    orvek::iput(a);
    EXPECT_EQ(orvek::ilookup5(sb.get(), 99, key_test, &key), nullptr);
}

}  // namespace
