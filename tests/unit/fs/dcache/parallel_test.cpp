// Two kernel threads racing: parallel lookups of one name, and the new-inode
// protocol of the inode hash against unlocking, discarding and freeing.
#include "vfs_support.h"

namespace {

using vfs_test::name;
using vfs_test::pseudo_sb;

// The spawned lambdas write into locals of the test body by reference, so each thread has to reach
// its end before the body returns. run_until_idle() hands over to the threads and comes back once
// all of them sleep or have finished, which makes the interleaving fixed.
class ParallelTest : public vfs_test::VfsTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first because its first run makes the dentry and inode caches that
        // d_make_root() and make_inode() allocate from.
        VfsTest::SetUp();
        root_ = orvek::d_make_root(vfs_test::make_inode(sb_.get(), true));
        ASSERT_NE(root_, nullptr);
    }
    void TearDown() override
    {
        // Unused children go before the root's own reference is put, and the inodes still on the
        // superblock go last. The base TearDown then waits for a grace period while sb_, a member,
        // is still alive.
        orvek::shrink_dcache_parent(root_);
        orvek::dput(root_);
        orvek::evict_inodes(sb_.get());
        VfsTest::TearDown();
    }
    // Sleeps the calling thread until the flag is set and it is woken.
    static void wait_for(const bool& flag)
    {
        // A wake-up alone does not end the wait, as the flag is tested again after each sleep. The
        // test therefore sets the flag before it calls wake_up_process(); the other way round the
        // thread could go back to sleep with nobody left to wake it.
        while (!flag)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
    }
    pseudo_sb sb_;
    orvek::dentry* root_ = nullptr;
};

TEST_F(ParallelTest, ASecondLookupSleepsUntilTheFirstAddsTheName)
{
    name n(root_, "shared");
    orvek::waitqueue_head wq;
    orvek::init_waitqueue_head(&wq);
    bool go = false;
    orvek::dentry *first = nullptr, *second = nullptr;
    orvek::task_struct* owner = spawn([&] {
        // The pointer is stored before the thread sleeps, so the test can look at the dentry while
        // its lookup is still open.
        first = orvek::d_alloc_parallel(root_, &n, &wq);
        wait_for(go);
        orvek::d_add(first, vfs_test::make_inode(sb_.get(), false));
    });
    run_until_idle();
    ASSERT_TRUE(first && orvek::d_in_lookup(first));
    orvek::task_struct* waiter = spawn([&] { second = orvek::d_alloc_parallel(root_, &n, &wq); });
    run_until_idle();
    EXPECT_EQ(second, nullptr) << "the second lookup waits for the first";
    EXPECT_EQ(waiter->state, orvek::TASK_UNINTERRUPTIBLE);
    // Taken while the lookup is open, so the difference below covers the d_add() alone. One
    // addition moves the counter by two, for example from 4 to 6.
    unsigned seq_before = root_->d_inode->i_dir_seq;

    go = true;
    orvek::wake_up_process(owner);
    run_until_idle();
    EXPECT_EQ(second, first);
    EXPECT_FALSE(orvek::d_in_lookup(first));
    EXPECT_FALSE(orvek::d_unhashed(first));
    EXPECT_EQ(root_->d_inode->i_dir_seq, seq_before + 2) << "hashing it was a directory change";
    // One reference for each of the two d_alloc_parallel() calls, and one dput() for each below.
    EXPECT_EQ(orvek::d_count(first), 2u);
    orvek::dput(first);
    orvek::dput(second);
}

TEST_F(ParallelTest, TheWaiterBecomesOwnerWhenTheFirstGivesUp)
{
    name n(root_, "vanishing");
    orvek::waitqueue_head wq;
    orvek::init_waitqueue_head(&wq);
    bool go = false;
    orvek::dentry *first = nullptr, *second = nullptr;
    orvek::task_struct* owner = spawn([&] {
        first = orvek::d_alloc_parallel(root_, &n, &wq);
        wait_for(go);
        // The lookup ends without d_add(), so the name is never hashed and the woken waiter has no
        // dentry to share. After the dput() the owner holds no reference, and the test uses first
        // only as an address to compare.
        orvek::__d_lookup_unhash_wake(first);
        orvek::dput(first);
    });
    run_until_idle();
    spawn([&] { second = orvek::d_alloc_parallel(root_, &n, &wq); });
    run_until_idle();
    EXPECT_EQ(second, nullptr);
    unsigned seq_before = root_->d_inode->i_dir_seq;
    go = true;
    orvek::wake_up_process(owner);
    run_until_idle();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(orvek::d_in_lookup(second)) << "it retried and owns a lookup of its own";
    EXPECT_EQ(root_->d_inode->i_dir_seq, seq_before) << "ending without hashing is no directory change";
    // The new owner has to end its lookup before it puts the dentry. A null inode hashes the name
    // as a negative entry.
    orvek::d_add(second, nullptr);
    orvek::dput(second);
}

TEST_F(ParallelTest, AHashedNameIsReturnedWithoutALookup)
{
    name n(root_, "present");
    orvek::dentry* d = orvek::d_alloc(root_, &n);
    // A negative entry is enough here: being hashed is what lets the parallel lookup return it at
    // once, with a reference of its own.
    orvek::d_add(d, nullptr);
    orvek::waitqueue_head wq;
    orvek::init_waitqueue_head(&wq);
    orvek::dentry* found = orvek::d_alloc_parallel(root_, &n, &wq);
    EXPECT_EQ(found, d);
    EXPECT_FALSE(orvek::d_in_lookup(found));
    orvek::dput(found);
    orvek::dput(d);
}

TEST_F(ParallelTest, IgetLockedWaitsForTheCreatorToUnlock)
{
    bool go = false;
    orvek::inode *made = nullptr, *found = nullptr;
    orvek::task_struct* creator = spawn([&] {
        made = orvek::iget_locked(sb_.get(), 4242);
        wait_for(go);
        // The inode is filled in before it is unlocked, because unlocking wakes the finder, which
        // may use it straight away.
        made->i_mode = S_IFREG | 0644;
        orvek::unlock_new_inode(made);
    });
    run_until_idle();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->i_state & orvek::I_NEW);
    spawn([&] { found = orvek::iget_locked(sb_.get(), 4242); });
    run_until_idle();
    EXPECT_EQ(found, nullptr) << "the finder sleeps while the inode is new";
    go = true;
    orvek::wake_up_process(creator);
    run_until_idle();
    EXPECT_EQ(found, made);
    EXPECT_EQ(orvek::atomic_read(&made->i_count), 2);
    EXPECT_FALSE(made->i_state & orvek::I_NEW);
    orvek::iput(found);
    // Without links the last iput() evicts the inode instead of leaving it cached.
    orvek::clear_nlink(made);
    orvek::iput(made);
}

TEST_F(ParallelTest, AFinderRetriesWhenTheCreatorDiscards)
{
    bool go = false;
    orvek::inode *made = nullptr, *found = nullptr;
    orvek::task_struct* creator = spawn([&] {
        made = orvek::iget_locked(sb_.get(), 77);
        wait_for(go);
        // The medium has no such inode: it leaves the hash and is given up.
        orvek::remove_inode_hash(made);
        // Because the inode has left the hash by now, the finder woken here searches again, misses
        // it and creates its own under number 77.
        orvek::discard_new_inode(made);
    });
    run_until_idle();
    spawn([&] { found = orvek::iget_locked(sb_.get(), 77); });
    run_until_idle();
    go = true;
    orvek::wake_up_process(creator);
    run_until_idle();
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found, made) << "a fresh inode of its own";
    EXPECT_TRUE(found->i_state & orvek::I_NEW);
    EXPECT_EQ(found->i_ino, 77u);
    orvek::discard_new_inode(found);
}

// An eviction that stops half-way until the test lets it go on.
bool evict_go;
orvek::task_struct* evicting;
// Runs in whichever thread drops the last reference and records that thread so that the test can
// wake it. The flag is file-wide and keeps its value between cases, so each one clears it before
// starting an eviction.
void slow_evict(orvek::inode* ino)
{
    evicting = orvek::current;
    while (!evict_go)
        sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
    orvek::clear_inode(ino);
}
const orvek::superblock_operations slow_ops = {.evict_inode = slow_evict};

TEST_F(ParallelTest, InsertingBesideAFreeingInodeSucceedsBesideALiveOneNot)
{
    pseudo_sb sb(&slow_ops);
    orvek::inode* old = orvek::new_inode(sb.get());
    old->i_ino = 500;
    ASSERT_EQ(orvek::insert_inode_locked(old), 0);
    orvek::unlock_new_inode(old);
    evict_go = false;
    spawn([&] {
        orvek::clear_nlink(old);
        orvek::iput(old);
    });
    run_until_idle();
    EXPECT_TRUE(old->i_state & orvek::I_FREEING) << "held in its eviction";

    orvek::inode* fresh = orvek::new_inode(sb.get());
    fresh->i_ino = 500;
    EXPECT_EQ(orvek::insert_inode_locked(fresh), 0) << "the freeing inode does not count";
    EXPECT_EQ(fresh->i_state & (orvek::I_NEW | orvek::I_CREATING), orvek::I_NEW | orvek::I_CREATING);
    EXPECT_EQ(orvek::ilookup(sb.get(), 500), nullptr) << "an inode being created is not found";
    orvek::unlock_new_inode(fresh);

    orvek::inode* third = orvek::new_inode(sb.get());
    third->i_ino = 500;
    EXPECT_EQ(orvek::insert_inode_locked(third), -EBUSY) << "a live inode of that number";

    // This has to come before the puts below: they run in the test's own thread and also evict
    // through slow_evict(), which would sleep there while the flag is false.
    evict_go = true;
    orvek::wake_up_process(evicting);
    run_until_idle();
    orvek::iput(third);
    orvek::inode* found = orvek::ilookup(sb.get(), 500);
    EXPECT_EQ(found, fresh);
    orvek::iput(found);
    orvek::clear_nlink(fresh);
    orvek::iput(fresh);
}

TEST_F(ParallelTest, ALookupOfAnEvictedNumberWaitsAndThenMisses)
{
    pseudo_sb sb(&slow_ops);
    orvek::inode* old = orvek::iget_locked(sb.get(), 9);
    orvek::unlock_new_inode(old);
    evict_go = false;
    spawn([&] {
        orvek::clear_nlink(old);
        orvek::iput(old);
    });
    run_until_idle();
    bool looked = false;
    // The expected answer is null, so a non-null start value shows that the lookup really wrote
    // its result.
    orvek::inode* seen = reinterpret_cast<orvek::inode*>(1);
    spawn([&] {
        seen = orvek::ilookup(sb.get(), 9);
        looked = true;
    });
    run_until_idle();
    EXPECT_FALSE(looked) << "the lookup waits for the dying inode to leave the hash";
    evict_go = true;
    orvek::wake_up_process(evicting);
    run_until_idle();
    EXPECT_TRUE(looked);
    EXPECT_EQ(seen, nullptr);
}

}  // namespace
